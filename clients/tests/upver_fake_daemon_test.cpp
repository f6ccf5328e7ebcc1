/*
 * Runs the upver client against a fake daemon and checks its queries, its one line of output and
 * its exit status. The client first sends {0x00} to ask whether the MCU is alive; once it is, it
 * sends {0x20, 0x80} and waits for the reply with the version. The tests cover that path over a
 * Unix socket and over TCP, and the ways it can go differently: unrelated messages, an MCU that
 * comes back, one that stays away, and a daemon that closes.
 */
#include "fake_daemon.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using fakedaemon::Bytes;
using fakedaemon::exitStatus;
using fakedaemon::startClient;

struct VersionCase {
  Bytes reply;
  const char *line;
};

TEST(UpverFakeDaemon, prints_the_version_reply) {
  // Behind the two leading bytes come build, suffix code, minor and major. The second reply holds
  // 7, 2, 0, 3 and prints as 3.0rc7.
  const VersionCase cases[] = {
      {{0x20, 0x80, 0x05, 0x03, 0x02, 0x01}, "1.2.5\r\n"},
      {{0x20, 0x80, 0x07, 0x02, 0x00, 0x03}, "3.0rc7\r\n"},
      {{0x20, 0x80, 0x00, 0x00, 0x04, 0x02}, "2.4a0\r\n"},
  };
  for (const VersionCase &c : cases) {
    auto daemon = fakedaemon::listenUnix();
    auto client = startClient("upver", {"-P", daemon->socketPath, "-t", "3000000"});
    ASSERT_TRUE(daemon->accept());
    EXPECT_EQ(daemon->receiveAfterAlive(), (Bytes{0x20, 0x80}));
    daemon->send(c.reply);
    EXPECT_EQ(exitStatus(*client), 0) << c.line;
    EXPECT_EQ(hubtest::outputOf(*client), c.line);
  }
}

TEST(UpverFakeDaemon, ignores_everything_but_a_whole_version_reply) {
  auto daemon = fakedaemon::listenUnix();
  auto client = startClient("upver", {"-P", daemon->socketPath});
  ASSERT_TRUE(daemon->accept());
  EXPECT_EQ(daemon->receiveAfterAlive(), (Bytes{0x20, 0x80}));
  const Bytes ignored[] = {
      {0x21, 0x01, 0x02},                    // unsolicited MCU message
      {0x03, 0x00},                          // firmware status
      {0x01, 0x01},                          // client id answer
      {0x20, 0x81, 0x05, 0x03, 0x02, 0x01},  // not the version reply
      {0x20, 0x80, 0x05, 0x03, 0x02},        // too short to hold a version
      {0x20},
  };
  for (const Bytes &message : ignored) {
    daemon->send(message);
  }
  // This version differs from the one in the ignored messages, so the output shows which message
  // was taken.
  daemon->send({0x20, 0x80, 0x09, 0x01, 0x04, 0x02});
  EXPECT_EQ(exitStatus(*client), 0);
  EXPECT_EQ(hubtest::outputOf(*client), "2.4b9\r\n");
}

TEST(UpverFakeDaemon, sends_the_request_again_when_the_mcu_comes_back) {
  auto daemon = fakedaemon::listenUnix();
  auto client = startClient("upver", {"-P", daemon->socketPath, "-t", "0"});
  ASSERT_TRUE(daemon->accept());
  EXPECT_EQ(daemon->receiveAfterAlive(), (Bytes{0x20, 0x80}));
  // Once the MCU was alive, a later broadcast of alive 1 asks again.
  daemon->send({0x00, 0x01});
  // The second request is the same as the first, and the client is still waiting although -t is 0:
  // that limit covers the wait for liveness, not the wait for the reply.
  EXPECT_EQ(daemon->receive(), (Bytes{0x20, 0x80}));
  daemon->send({0x20, 0x80, 0x01, 0x03, 0x00, 0x01});
  EXPECT_EQ(exitStatus(*client), 0);
  EXPECT_EQ(hubtest::outputOf(*client), "1.0.1\r\n");
}

// The -t value and the number of alive queries it allows: one at the start plus one for each
// started 50 ms. 50001 covers two started waits and so gives 3; 3000000 gives 60 + 1.
struct WaitCase {
  const char *timeoutUs;
  int queries;  // alive queries before "timeout"
};

TEST(UpverFakeDaemon, time_out_counts_50ms_waits_for_liveness) {
  const WaitCase cases[] = {{"0", 1}, {"1", 2}, {"50000", 2}, {"50001", 3}, {"3000000", 61}};
  for (const WaitCase &c : cases) {
    auto daemon = fakedaemon::listenUnix();
    auto client = startClient("upver", {"-P", daemon->socketPath, "-t", c.timeoutUs});
    ASSERT_TRUE(daemon->accept());
    int queries = 0;
    // An empty message ends the loop; it comes when the client has given up and closed its side.
    for (Bytes message = daemon->receive(); !message.empty(); message = daemon->receive()) {
      ASSERT_EQ(message, Bytes{0x00});
      ++queries;
      // Answers "not alive" each time, so the client keeps asking until its waits are used up.
      daemon->send({0x00, 0x00});
    }
    EXPECT_EQ(queries, c.queries) << "-t " << c.timeoutUs;
    EXPECT_EQ(exitStatus(*client), 255) << "-t " << c.timeoutUs;
    EXPECT_EQ(hubtest::outputOf(*client), "timeout\r\n");
  }
}

TEST(UpverFakeDaemon, daemon_closing_prints_errno_and_ends_with_0) {
  auto daemon = fakedaemon::listenUnix();
  auto client = startClient("upver", {"-P", daemon->socketPath});
  ASSERT_TRUE(daemon->accept());
  // Taking the first query makes sure the client is in the middle of its exchange when the
  // connection closes.
  EXPECT_EQ(daemon->receive(), Bytes{0x00});
  close(daemon->clientFd);
  daemon->clientFd = -1;
  EXPECT_EQ(exitStatus(*client), 0);
  // rfind with position 0 can match only at the start, so this is a prefix check. The errno value
  // behind it is left open.
  EXPECT_EQ(hubtest::outputOf(*client).rfind("errno = ", 0), 0u) << hubtest::outputOf(*client);
}

TEST(UpverFakeDaemon, speaks_the_same_over_tcp) {
  auto daemon = fakedaemon::listenTcp();
  auto client = startClient("upver", {"-A", "127.0.0.1:" + std::to_string(daemon->tcpPort)});
  ASSERT_TRUE(daemon->accept());
  EXPECT_EQ(daemon->receiveAfterAlive(), (Bytes{0x20, 0x80}));
  daemon->send({0x20, 0x80, 0x05, 0x03, 0x02, 0x01});
  EXPECT_EQ(exitStatus(*client), 0);
  EXPECT_EQ(hubtest::outputOf(*client), "1.2.5\r\n");
}

}  // namespace
