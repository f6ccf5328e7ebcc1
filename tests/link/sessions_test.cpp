// Client sessions of uplinkd over both sockets, with mcusim as the MCU.
#include <gtest/gtest.h>
#include <unistd.h>

#include "linkrig.h"
#include "uplink/protocol.h"

using namespace linkrig;
using hubtest::toHex;

namespace {

struct SessionRig : Rig {
  bool start(const std::vector<std::string> &simArgs = {}, const std::vector<std::string> &extra = {"-c", "1"}) {
    return startSim(*this, simArgs) && startDaemon(*this, extra);
  }
};

constexpr int kIds[] = {1, 2, 3, 4, 5, 6, 7, 11, 12, 13, 14, 15};

TEST(LinkSessions, twelve_clients_get_ids_in_order_and_the_thirteenth_is_rejected) {
  SessionRig r;
  ASSERT_TRUE(r.start());
  std::vector<int> fds;
  for (int i = 0; i < 12; ++i) {
    fds.push_back(connectClient(r, i % 2 == 1));
    ASSERT_GE(fds.back(), 0);
    EXPECT_EQ(askClientId(fds.back()), kIds[i]) << "client " << i;
  }
  int extra = connectClient(r);
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(waitClosed(extra)) << "the thirteenth connection is closed at once";
  EXPECT_TRUE(hubtest::waitOutput(*r.daemon, "Reject C??  ", kWaitMs));
  close(extra);
  for (int fd : fds) close(fd);
  EXPECT_TRUE(daemonHealthy(r));
}

TEST(LinkSessions, a_freed_id_goes_to_the_next_client) {
  SessionRig r;
  ASSERT_TRUE(r.start());
  std::vector<int> fds;
  for (int i = 0; i < 5; ++i) {
    fds.push_back(connectClient(r));
    ASSERT_EQ(askClientId(fds.back()), i + 1);
  }
  size_t mark = hubtest::outputOf(*r.daemon).size();
  close(fds[2]);
  ASSERT_TRUE(hubtest::waitOutput(*r.daemon, "Bye    C03", kWaitMs, mark));
  int again = connectClient(r, true);
  EXPECT_EQ(askClientId(again), 3);
  int next = connectClient(r);
  EXPECT_EQ(askClientId(next), 6);
  close(again);
  close(next);
  for (int fd : fds) close(fd);
}

TEST(LinkSessions, replies_go_to_the_sender_only) {
  SessionRig r;
  ASSERT_TRUE(r.start());
  int a = connectClient(r), b = connectClient(r);
  ASSERT_TRUE(waitAlive(a));
  ASSERT_TRUE(waitAlive(b));
  Bytes m;
  ASSERT_TRUE(sendMsg(a, {0x21, 0x11, 0x22}));
  ASSERT_TRUE(recvMsg(a, &m, kWaitMs, true));
  EXPECT_EQ(toHex(m), "21 11 22");
  // Had a's reply reached b too, b would see it before its own.
  ASSERT_TRUE(sendMsg(b, {0x22, 0x33}));
  ASSERT_TRUE(recvMsg(b, &m, kWaitMs, true));
  EXPECT_EQ(toHex(m), "22 33");
  // The version request of the version client.
  ASSERT_TRUE(sendMsg(b, {0x20, 0x80}));
  ASSERT_TRUE(recvMsg(b, &m, kWaitMs, true));
  EXPECT_EQ(toHex(m), "20 80 05 03 02 01");
  close(a);
  close(b);
}

TEST(LinkSessions, frames_with_id_zero_reach_everyone_and_others_one_client) {
  SessionRig r;
  ASSERT_TRUE(r.start());
  std::vector<int> fds;
  for (int i = 0; i < 7; ++i) {
    fds.push_back(connectClient(r));
    ASSERT_EQ(askClientId(fds.back()), i + 1);
  }
  ASSERT_TRUE(waitAlive(fds[0]));
  ASSERT_TRUE(simControl(r, "send 0 21 0102"));
  Bytes m;
  for (int fd : fds) {
    ASSERT_TRUE(recvMsg(fd, &m, kWaitMs, true));
    EXPECT_EQ(toHex(m), "21 01 02");
  }
  ASSERT_TRUE(simControl(r, "send 7 23 44"));
  ASSERT_TRUE(simControl(r, "send 0 24 55"));
  // Client 7 sees its frame and then the broadcast; the others only the broadcast.
  ASSERT_TRUE(recvMsg(fds[6], &m, kWaitMs, true));
  EXPECT_EQ(toHex(m), "23 44");
  for (int fd : fds) {
    ASSERT_TRUE(recvMsg(fd, &m, kWaitMs, true));
    EXPECT_EQ(toHex(m), "24 55");
  }
  // A frame for an id nobody holds reaches nobody.
  ASSERT_TRUE(simControl(r, "send 12 25 66"));
  ASSERT_TRUE(simControl(r, "send 0 26 77"));
  ASSERT_TRUE(recvMsg(fds[0], &m, kWaitMs, true));
  EXPECT_EQ(toHex(m), "26 77");
  for (int fd : fds) close(fd);
}

TEST(LinkSessions, alive_query_and_id_query_are_answered_to_the_asker) {
  SessionRig r;
  ASSERT_TRUE(r.start());
  int a = connectClient(r), b = connectClient(r);
  ASSERT_TRUE(waitAlive(a));
  ASSERT_TRUE(waitAlive(b));
  Bytes m;
  ASSERT_TRUE(sendMsg(b, {0x00}));
  ASSERT_TRUE(recvMsg(b, &m));
  EXPECT_TRUE(toHex(m) == "00 01" || toHex(m) == "00 00") << toHex(m);
  EXPECT_EQ(askClientId(b), 2);
  ASSERT_TRUE(sendMsg(a, {0x21}));
  ASSERT_TRUE(recvMsg(a, &m, kWaitMs, true));
  EXPECT_EQ(toHex(m), "21") << "a sees no answer meant for b";
  close(a);
  close(b);
}

TEST(LinkSessions, log_control_switches_client_log_and_frame_log) {
  SessionRig r;
  ASSERT_TRUE(r.start({}, {}));
  int c = connectClient(r);
  ASSERT_TRUE(waitAlive(c));
  auto &d = *r.daemon;
  Bytes m;
  // Client log and frame log of sent data frames, behind the guard.
  size_t mark = hubtest::outputOf(d).size();
  ASSERT_TRUE(sendMsg(c, {0x05, 0x01, 0x00, uplink::kLogControlGuard[0], uplink::kLogControlGuard[1], 0x01}));
  ASSERT_TRUE(sendMsg(c, {0x21, 0x01}));
  ASSERT_TRUE(recvMsg(c, &m, kWaitMs, true));
  EXPECT_TRUE(hubtest::waitOutput(d, "From   C01", kWaitMs, mark));
  EXPECT_TRUE(hubtest::waitOutput(d, "Serial TX", kWaitMs, mark));
  EXPECT_TRUE(hubtest::waitOutput(d, "To     C01", kWaitMs, mark));
  // Without the guard the frame log is cleared; time stamps come on.
  ASSERT_TRUE(sendMsg(c, {0x05, 0x01, 0x01}));
  mark = hubtest::outputOf(d).size();
  ASSERT_TRUE(sendMsg(c, {0x21, 0x02}));
  ASSERT_TRUE(recvMsg(c, &m, kWaitMs, true));
  ASSERT_TRUE(hubtest::waitOutput(d, "To     C01", kWaitMs, mark));
  std::string after = hubtest::outputOf(d).substr(mark);
  EXPECT_EQ(after.find("Serial TX"), std::string::npos);
  EXPECT_NE(after.find("+0."), std::string::npos) << "time-stamped lines";
  // Everything off. The reply may overtake its own log line; the line after the
  // switch must not come, so the mark is taken once the last line is out.
  mark = hubtest::outputOf(d).size();
  ASSERT_TRUE(sendMsg(c, {0x21, 0x03}));
  ASSERT_TRUE(recvMsg(c, &m, kWaitMs, true));
  ASSERT_TRUE(hubtest::waitOutput(d, "To     C01", kWaitMs, mark));
  ASSERT_TRUE(hubtest::waitOutput(d, "\r\n", kWaitMs, hubtest::findOutput(d, "To     C01", mark)));
  mark = hubtest::outputOf(d).size();
  ASSERT_TRUE(sendMsg(c, {0x05}));
  ASSERT_TRUE(sendMsg(c, {0x21, 0x05}));
  ASSERT_TRUE(recvMsg(c, &m, kWaitMs, true));
  // The switch itself is still logged, before it takes effect.
  ASSERT_TRUE(hubtest::waitOutput(d, "05\x1b[0m \r\n", kWaitMs, mark));
  mark = hubtest::outputOf(d).size();
  ASSERT_TRUE(sendMsg(c, {0x21, 0x04}));
  ASSERT_TRUE(recvMsg(c, &m, kWaitMs, true));
  EXPECT_EQ(toHex(m), "21 04");
  EXPECT_EQ(hubtest::outputOf(d).size(), mark) << "no log line at all";
  close(c);
  EXPECT_TRUE(daemonHealthy(r));
}

// Over TCP a message is what one receive returns: one exchange at a time.
TEST(LinkSessions, tcp_client_sends_commands_and_gets_replies) {
  SessionRig r;
  ASSERT_TRUE(r.start());
  int u = connectClient(r);
  ASSERT_TRUE(waitAlive(u));
  int t = connectClient(r, true);
  ASSERT_EQ(askClientId(t), 2);
  // A stream has no message bounds: liveness messages may stand in front.
  auto reply = [&](const Bytes &ask, const std::string &want) {
    if (!sendMsg(t, ask)) return false;
    std::string seen;
    Bytes m;
    while (recvMsg(t, &m)) {
      seen += (seen.empty() ? "" : " ") + toHex(m);
      while (seen.rfind("00 0", 0) == 0 && seen.size() > 5 && seen != want) seen.erase(0, 6);
      if (seen == want) return true;
      if (seen.size() >= want.size()) return false;
    }
    return false;
  };
  EXPECT_TRUE(reply({0x01}, "01 02"));
  EXPECT_TRUE(reply({0x20, 0x80}, "20 80 05 03 02 01"));
  EXPECT_TRUE(hubtest::waitOutput(*r.daemon, "Hi     C02  [127.0.0.1:", kWaitMs));
  close(t);
  close(u);
}

TEST(LinkSessions, a_single_byte_03_is_ignored) {
  SessionRig r;
  ASSERT_TRUE(r.start());
  int c = connectClient(r);
  ASSERT_TRUE(waitAlive(c));
  ASSERT_TRUE(sendMsg(c, {0x03}));
  ASSERT_TRUE(sendMsg(c, {0x21, 0x09}));
  Bytes m;
  ASSERT_TRUE(recvMsg(c, &m, kWaitMs, true));
  EXPECT_EQ(toHex(m), "21 09") << "no firmware status came first";
  close(c);
}

}  // namespace
