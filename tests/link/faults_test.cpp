// uplinkd under a lossy line: mcusim drops and corrupts bytes both ways while
// several clients run commands through the daemon.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "linkrig.h"

using namespace linkrig;

namespace {

// A loss on the hub's side costs the daemon's 50 ms resend timer, and at 1% of
// the bytes about one command in ten meets one: one link does some 80 commands
// a second. Four daemons, each with its own MCU and line, share the 10,000
// commands so that the run stays within a minute.
constexpr int kRigs = 4;
constexpr int kClients = 5;      // per daemon
constexpr int kPerClient = 500;  // 4 x 5 x 500 = 10,000 commands
constexpr int kInFlight = 6;     // per client
constexpr int kRunLimitMs = 240000;

struct ClientRun {
  int fd = -1;
  int sent = 0, received = 0, duplicated = 0, missing = 0, foreign = 0, garbled = 0;
};

// Command 0x21 with the client's index, a 16-bit counter and a check byte over
// both. CRC-16 lets about one damaged frame in 65,536 through; the check byte
// shows such a frame, and it may have displaced the one real frame whose
// sequence number it carried.
Bytes command(int client, int n) {
  uint8_t a = static_cast<uint8_t>(client), lo = static_cast<uint8_t>(n & 0xFF), hi = static_cast<uint8_t>(n >> 8);
  return {0x21, a, lo, hi, static_cast<uint8_t>(a ^ lo ^ hi ^ 0x5A)};
}

bool intact(const Bytes &m) { return m.size() == 5 && m[0] == 0x21 && (m[1] ^ m[2] ^ m[3] ^ 0x5A) == m[4]; }

struct RigResult {
  bool started = false, healthy = false;
  int received = 0, lost = 0, duplicated = 0, foreign = 0, garbled = 0;
  std::string garbledSeen;  // the first few, for the record
  long long ms = 0;
  size_t daemonResends = 0;
  uint64_t mcuResends = 0, repeatsAtMcu = 0, faultsIn = 0, faultsOut = 0;
};

size_t countOf(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

uint64_t statOf(const std::string &out, const std::string &key) {
  size_t at = out.rfind(" " + key + "=");
  return at == std::string::npos ? 0 : std::stoull(out.substr(at + key.size() + 2));
}

void runRig(int index, RigResult *res) {
  Rig r;
  std::string seed = std::to_string(4242 + index);
  if (!startSim(r, {"-q", "-s", seed, "--drop", "0.005", "--corrupt", "0.005", "--retrans", "20"}) ||
      !startDaemon(r, {"--dLog=RET"}))
    return;
  std::vector<ClientRun> runs(kClients);
  for (auto &c : runs) {
    c.fd = connectClient(r);
    if (c.fd < 0 || !waitAlive(c.fd, 30000)) return;
  }
  res->started = true;
  auto send = [&](int i) {
    ClientRun &c = runs[static_cast<size_t>(i)];
    sendMsg(c.fd, command(i, c.sent++));
  };
  for (int i = 0; i < kClients; ++i)
    for (int k = 0; k < kInFlight; ++k) send(i);

  auto start = std::chrono::steady_clock::now();
  auto elapsedMs = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  int done = 0;
  long long lastReplyMs = 0;
  // A reply displaced at the very end leaves nothing to wait for.
  while (done < kClients * kPerClient && elapsedMs() < kRunLimitMs && elapsedMs() - lastReplyMs < 15000) {
    pollfd pf[kClients];
    for (int i = 0; i < kClients; ++i) pf[i] = {runs[static_cast<size_t>(i)].fd, POLLIN, 0};
    if (poll(pf, kClients, 5000) <= 0) continue;
    lastReplyMs = elapsedMs();
    for (int i = 0; i < kClients; ++i) {
      if (!(pf[i].revents & POLLIN)) continue;
      ClientRun &c = runs[static_cast<size_t>(i)];
      Bytes m;
      if (!hubtest::recvMessage(c.fd, &m, 0)) continue;
      if (m.size() == 2 && m[0] == 0x00) continue;  // liveness broadcast
      if (!intact(m)) {
        if (++c.garbled <= 3) res->garbledSeen += " [" + hubtest::toHex(m) + "]";
        continue;
      }
      if (m[1] != i) {
        ++c.foreign;
        continue;
      }
      int n = m[2] | m[3] << 8;
      if (n < c.received) {
        ++c.duplicated;
        continue;
      }
      c.missing += n - c.received;  // a gap: replies lost or out of order
      c.received = n + 1;
      if (c.sent < kPerClient) send(i);
    }
    done = 0;
    for (auto &c : runs) done += c.received;
  }
  res->ms = elapsedMs();
  simControl(r, "stats");
  hubtest::waitOutput(*r.sim, "mcusim: stats", kWaitMs);
  std::string simOut = hubtest::outputOf(*r.sim);
  std::string dOut = hubtest::outputOf(*r.daemon);
  for (auto &c : runs) {
    res->lost += c.missing + (kPerClient - c.received);
    res->duplicated += c.duplicated;
    res->foreign += c.foreign;
    res->garbled += c.garbled;
    res->received += c.received - c.missing;
    close(c.fd);
  }
  res->daemonResends = countOf(dOut, "Serial RET");
  res->mcuResends = statOf(simOut, "retransOut");
  res->repeatsAtMcu = statOf(simOut, "repeatsIn");
  res->faultsIn = statOf(simOut, "droppedIn") + statOf(simOut, "corruptedIn");
  res->faultsOut = statOf(simOut, "droppedOut") + statOf(simOut, "corruptedOut");
  res->healthy = daemonHealthy(r);
}

TEST(LinkFaults, every_reply_reaches_its_client_once_and_in_order_on_a_lossy_line) {
  std::vector<RigResult> results(kRigs);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRigs; ++i) threads.emplace_back(runRig, i, &results[static_cast<size_t>(i)]);
  for (auto &t : threads) t.join();

  RigResult sum;
  for (int i = 0; i < kRigs; ++i) {
    const RigResult &x = results[static_cast<size_t>(i)];
    EXPECT_TRUE(x.started) << "daemon " << i;
    EXPECT_TRUE(x.healthy) << "daemon " << i << " crashed or reported by a sanitizer";
    std::printf(
        "daemon %d: %d commands in %lld ms; lost %d, duplicated %d, misrouted %d, garbled %d; daemon resends %zu, "
        "MCU resends %llu, repeats seen by the MCU %llu; faulty bytes %llu to / %llu from the MCU\n",
        i, x.received, x.ms, x.lost, x.duplicated, x.foreign, x.garbled, x.daemonResends,
        static_cast<unsigned long long>(x.mcuResends), static_cast<unsigned long long>(x.repeatsAtMcu),
        static_cast<unsigned long long>(x.faultsIn), static_cast<unsigned long long>(x.faultsOut));
    if (!x.garbledSeen.empty()) std::printf("daemon %d garbled replies:%s\n", i, x.garbledSeen.c_str());
    sum.received += x.received;
    sum.lost += x.lost;
    sum.duplicated += x.duplicated;
    sum.foreign += x.foreign;
    sum.garbled += x.garbled;
    sum.daemonResends += x.daemonResends;
    sum.mcuResends += x.mcuResends;
    sum.faultsIn += x.faultsIn;
  }
  std::printf(
      "total: %d commands answered; lost %d, duplicated %d, misrouted %d, garbled %d; daemon resends %zu, "
      "MCU resends %llu\n",
      sum.received, sum.lost, sum.duplicated, sum.foreign, sum.garbled, sum.daemonResends,
      static_cast<unsigned long long>(sum.mcuResends));
  RecordProperty("lost", sum.lost);
  RecordProperty("duplicated", sum.duplicated);
  RecordProperty("daemon_resends", static_cast<int>(sum.daemonResends));
  // Only a frame that fooled the CRC may cost a reply, and such frames are rare.
  EXPECT_LE(sum.garbled, 3);
  EXPECT_LE(sum.lost, sum.garbled);
  EXPECT_EQ(sum.received + sum.lost, kRigs * kClients * kPerClient);
  EXPECT_EQ(sum.duplicated, 0);
  EXPECT_EQ(sum.foreign, 0);
  EXPECT_GT(sum.faultsIn, 0u) << "faults were injected";
}

}  // namespace
