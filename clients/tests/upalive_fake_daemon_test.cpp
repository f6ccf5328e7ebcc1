/*
 * Starts the upalive program against a scripted daemon and checks its one output line and its exit
 * status, with and without an alive status among the replies. Each test listens before it starts
 * the client, then accepts it and reads its query before sending anything.
 */
#include "fake_daemon.h"

#include <gtest/gtest.h>

namespace {

using fakedaemon::Bytes;
using fakedaemon::exitStatus;
using fakedaemon::startClient;

// The alive status counts whatever the MCU's state, and only it: broadcasts that
// come first are passed over.
TEST(UpaliveFakeDaemon, an_alive_status_is_an_answer_whatever_came_before) {
  struct Case {
    std::vector<Bytes> replies;
    const char *output;
  };
  // The second case shows that a reported 0 still ends with exit status 0; the third puts two
  // other messages ahead of 00 01.
  const Case cases[] = {
      {{{0x00, 0x01}}, "alive 1\n"},
      {{{0x00, 0x00}}, "alive 0\n"},
      {{{0x03, 0x05, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00}, {0x21, 0x01}, {0x00, 0x01}}, "alive 1\n"},
  };
  for (const Case &c : cases) {
    auto daemon = fakedaemon::listenUnix();
    auto client = startClient("upalive", {"-P", daemon->socketPath, "-t", "10000"});
    ASSERT_TRUE(daemon->accept());
    EXPECT_EQ(daemon->receive(), (Bytes{0x00})) << "one alive query, nothing for the MCU";
    for (const Bytes &reply : c.replies) daemon->send(reply);
    EXPECT_EQ(exitStatus(*client), 0) << c.output;
    EXPECT_EQ(hubtest::outputOf(*client), c.output);
  }
}

// The client does get a message here, so the test shows that unrelated traffic does not count as
// an answer.
TEST(UpaliveFakeDaemon, a_daemon_that_does_not_answer_ends_it_with_1) {
  auto daemon = fakedaemon::listenUnix();
  auto client = startClient("upalive", {"-P", daemon->socketPath, "-t", "200"});
  ASSERT_TRUE(daemon->accept());
  EXPECT_EQ(daemon->receive(), (Bytes{0x00}));
  daemon->send({0x21, 0x01});  // not the alive status
  EXPECT_EQ(exitStatus(*client), 1);
  EXPECT_EQ(hubtest::outputOf(*client), "no answer\n");
}

}  // namespace
