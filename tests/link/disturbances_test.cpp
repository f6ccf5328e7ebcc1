// uplinkd under a disturbed line without losses: delayed bytes, and MCU
// restarts that drop what was queued at that moment.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "linkrig.h"

using namespace linkrig;

namespace {

struct ClientRun {
  int fd = -1;
  int sent = 0;
};

// Command 0x21 with the client's index, a 16-bit counter and a check byte.
Bytes command(int client, int n) {
  uint8_t a = static_cast<uint8_t>(client), lo = static_cast<uint8_t>(n & 0xFF), hi = static_cast<uint8_t>(n >> 8);
  return {0x21, a, lo, hi, static_cast<uint8_t>(a ^ lo ^ hi ^ 0x5A)};
}

bool intact(const Bytes &m) { return m.size() == 5 && m[0] == 0x21 && (m[1] ^ m[2] ^ m[3] ^ 0x5A) == m[4]; }

// Delayed bytes stall the line now and then; nothing is lost, so every reply
// still arrives exactly once and in order. Restarts of the MCU drop what was
// queued at that moment, never deliver anything twice or out of order.
struct StreamResult {
  int received = 0, duplicated = 0, reordered = 0;
};

StreamResult runStream(Rig &r, int clients, int perClient, int runLimitMs) {
  StreamResult res;
  std::vector<ClientRun> runs(static_cast<size_t>(clients));
  for (auto &c : runs) {
    c.fd = connectClient(r);
    if (c.fd < 0 || !waitAlive(c.fd, 30000)) return res;
  }
  std::vector<int> last(static_cast<size_t>(clients), -1);
  auto send = [&](int i) {
    ClientRun &c = runs[static_cast<size_t>(i)];
    sendMsg(c.fd, command(i, c.sent++));
  };
  for (int i = 0; i < clients; ++i) send(i);
  auto start = std::chrono::steady_clock::now();
  auto lastReply = start;
  std::vector<std::chrono::steady_clock::time_point> quietSince(static_cast<size_t>(clients), start);
  auto since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
  };
  for (;;) {
    bool allSent = true;
    for (auto &c : runs) allSent &= c.sent >= perClient;
    if (since(start) > runLimitMs || res.received == clients * perClient) break;
    if (allSent && since(lastReply) > 3000) break;  // the rest was lost to a restart
    std::vector<pollfd> pf;
    for (auto &c : runs) pf.push_back({c.fd, POLLIN, 0});
    // A command lost to a restart gets no reply: after a quiet second the
    // client sends its next one anyway.
    poll(pf.data(), pf.size(), 200);
    for (int i = 0; i < clients; ++i) {
      auto &t = quietSince[static_cast<size_t>(i)];
      if (since(t) > 1000 && runs[static_cast<size_t>(i)].sent < perClient) {
        t = std::chrono::steady_clock::now();
        send(i);
      }
    }
    for (int i = 0; i < clients; ++i) {
      if (!(pf[static_cast<size_t>(i)].revents & POLLIN)) continue;
      Bytes m;
      if (!hubtest::recvMessage(runs[static_cast<size_t>(i)].fd, &m, 0) || (m.size() == 2 && m[0] == 0x00)) continue;
      if (!intact(m) || m[1] != i) continue;
      lastReply = std::chrono::steady_clock::now();
      quietSince[static_cast<size_t>(i)] = lastReply;
      int k = m[2] | m[3] << 8;
      int &prev = last[static_cast<size_t>(i)];
      if (k == prev)
        ++res.duplicated;
      else if (k < prev)
        ++res.reordered;
      else
        ++res.received;
      prev = std::max(prev, k);
      if (runs[static_cast<size_t>(i)].sent < perClient) send(i);
    }
  }
  for (auto &c : runs) close(c.fd);
  return res;
}

TEST(LinkDisturbances, delayed_bytes_lose_nothing) {
  Rig r;
  ASSERT_TRUE(startSim(r, {"-q", "-s", "7", "--delay", "0.01", "--delay-ms", "20"}));
  ASSERT_TRUE(startDaemon(r));
  StreamResult s = runStream(r, 2, 500, 120000);
  std::printf("delays: %d replies, %d duplicated, %d out of order\n", s.received, s.duplicated, s.reordered);
  EXPECT_EQ(s.received, 1000);
  EXPECT_EQ(s.duplicated, 0);
  EXPECT_EQ(s.reordered, 0);
  EXPECT_TRUE(daemonHealthy(r));
}

TEST(LinkDisturbances, mcu_restarts_mid_stream_never_duplicate_or_reorder) {
  Rig r;
  ASSERT_TRUE(startSim(r, {"-q", "--restart-every", "150"}));
  ASSERT_TRUE(startDaemon(r));
  StreamResult s = runStream(r, 3, 2000, 120000);
  std::printf("restarts: %d replies, %d duplicated, %d out of order\n", s.received, s.duplicated, s.reordered);
  EXPECT_GT(s.received, 0);
  EXPECT_EQ(s.duplicated, 0);
  EXPECT_EQ(s.reordered, 0);
  EXPECT_NE(hubtest::outputOf(*r.sim).find("sync ack received (hello answered)"), std::string::npos);
  EXPECT_TRUE(daemonHealthy(r));
}

}  // namespace
