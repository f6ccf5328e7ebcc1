/*
 * Runs the real upcmd program against a fake daemon and checks the bytes it sends, its output and
 * its exit status. Upcmd first asks whether the MCU is alive, sends its command once told so, then
 * waits for a reply that starts with the expected bytes. Status 1 means a reply was printed, 255 a
 * time-out or lost connection, 2 a refused argument; failed start-up checks end in SIGABRT.
 */
#include "fake_daemon.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

using fakedaemon::Bytes;
using fakedaemon::exitStatus;
using fakedaemon::startClient;

struct CommandCase {
  std::vector<std::string> options;  // beyond -P
  Bytes command;                     // what reaches the daemon
  std::vector<Bytes> ignored;        // daemon messages that must not match
  Bytes reply;
  const char *line;
};

// Runs upcmd against the fake daemon through one exchange and checks the
// command bytes it sends, the line it prints and its exit status 1.
void runCommand(const CommandCase &c) {
  // The socket must be listening before upcmd starts, since a failed connect aborts the client.
  auto daemon = fakedaemon::listenUnix();
  ASSERT_TRUE(daemon);
  std::vector<std::string> args = {"-P", daemon->socketPath};
  args.insert(args.end(), c.options.begin(), c.options.end());
  auto client = startClient("upcmd", args);
  ASSERT_TRUE(daemon->accept());
  // Answers the alive queries on the way, as upcmd holds its command back until the MCU is
  // reported alive.
  EXPECT_EQ(daemon->receiveAfterAlive(), c.command);
  // Sent ahead of the real reply: if upcmd took one of these for its answer, the printed line
  // would differ.
  for (const Bytes &message : c.ignored) {
    daemon->send(message);
  }
  daemon->send(c.reply);
  EXPECT_EQ(exitStatus(*client), 1);
  EXPECT_EQ(hubtest::outputOf(*client), c.line);
}

TEST(UpcmdFakeDaemon, sends_the_command_and_prints_the_matching_reply) {
  // Without -o the reply must start with the command's own bytes. With -o 20 a reply of 20 4F 4B
  // matches although the command was 20 80, and -O 1 prints its first byte in hex and the rest as
  // text. Counts beyond the available bytes, as in -I 3 or -O 9, take what is there.
  const CommandCase cases[] = {
      {{"-i", "20 80"}, {0x20, 0x80}, {}, {0x20, 0x80, 0x05}, "20 80 05 \r\n"},
      {{"-i", "20 80", "-o", "20", "-O", "1"}, {0x20, 0x80}, {}, {0x20, 'O', 'K'}, "20 : OK\r\n"},
      {{"-i", "01 02", "-I", "3"}, {0x01, 0x02}, {}, {0x01, 0x02}, "01 02 \r\n"},
      {{"-i", "face"}, {0xCE}, {}, {0xCE, 0x01}, "CE 01 \r\n"},
      {{"-i", "07 hello", "-o", "07", "-O", "1"},
       {0x07, ' ', 'h', 'e', 'l', 'l', 'o'},
       {},
       {0x07, 'O', 'K'},
       "07 : OK\r\n"},
      {{"-i", "05 01 02", "-I", "1", "-o", "05"}, {0x05, ' ', '0', '1', ' ', '0', '2'}, {}, {0x05, 0x00}, "05 00 \r\n"},
      {{"-i", "20 80", "-O", "9"}, {0x20, 0x80}, {}, {0x20, 0x80, 0x07}, "20 80 07 \r\n"},
  };
  for (const CommandCase &c : cases) {
    SCOPED_TRACE(c.line);
    runCommand(c);
  }
}

TEST(UpcmdFakeDaemon, ignores_short_unsolicited_and_status_messages) {
  // The ignored messages come close on purpose: 20 is a prefix of the expected 20 80, 21 80 01
  // differs in the first byte and 20 81 05 in the second.
  runCommand({{"-i", "20 80"},
              {0x20, 0x80},
              {{0x20}, {0x21, 0x80, 0x01}, {0x03, 0x00}, {0x20, 0x81, 0x05}, {0x01, 0x01}},
              {0x20, 0x80, 0x05, 0x03, 0x02, 0x01},
              "20 80 05 03 02 01 \r\n"});
}

TEST(UpcmdFakeDaemon, sends_the_command_again_when_the_mcu_comes_back) {
  auto daemon = fakedaemon::listenUnix();
  auto client = startClient("upcmd", {"-P", daemon->socketPath, "-i", "22 01"});
  ASSERT_TRUE(daemon->accept());
  EXPECT_EQ(daemon->receiveAfterAlive(), (Bytes{0x22, 0x01}));
  // The MCU is reported gone after the command went out, so upcmd returns to alive queries and
  // must repeat the command once the MCU is back, because the first one may be lost.
  daemon->send({0x00, 0x00});
  EXPECT_EQ(daemon->receive(), Bytes{0x00});
  daemon->send({0x00, 0x01});
  EXPECT_EQ(daemon->receive(), (Bytes{0x22, 0x01}));
  daemon->send({0x22, 0x01, 0x00});
  EXPECT_EQ(exitStatus(*client), 1);
  EXPECT_EQ(hubtest::outputOf(*client), "22 01 00 \r\n");
}

TEST(UpcmdFakeDaemon, times_out_while_the_mcu_stays_not_alive) {
  auto daemon = fakedaemon::listenUnix();
  auto client = startClient("upcmd", {"-P", daemon->socketPath, "-i", "20 80", "-t", "1000000"});
  ASSERT_TRUE(daemon->accept());
  int queries = 0;
  // Each query is answered with not alive. The loop ends on an empty message, which is what
  // receive returns when upcmd gives up and closes its socket.
  for (Bytes message = daemon->receive(); !message.empty(); message = daemon->receive()) {
    ASSERT_EQ(message, Bytes{0x00}) << "only alive queries while the MCU is not alive";
    ++queries;
    daemon->send({0x00, 0x00});
  }
  // More than one query shows that upcmd kept asking during the one second given by -t, instead of
  // giving up on the first answer.
  EXPECT_GT(queries, 1);
  EXPECT_EQ(exitStatus(*client), 255);
  EXPECT_EQ(hubtest::outputOf(*client), "timeout ... \r\n");
}

TEST(UpcmdFakeDaemon, daemon_closing_ends_with_255_and_prints_nothing) {
  auto daemon = fakedaemon::listenUnix();
  auto client = startClient("upcmd", {"-P", daemon->socketPath, "-i", "20 80"});
  ASSERT_TRUE(daemon->accept());
  EXPECT_EQ(daemon->receiveAfterAlive(), (Bytes{0x20, 0x80}));
  close(daemon->clientFd);
  // Keeps the destructor from closing the same descriptor again.
  daemon->clientFd = -1;
  EXPECT_EQ(exitStatus(*client), 255);
  EXPECT_EQ(hubtest::outputOf(*client), "");
}

TEST(UpcmdFakeDaemon, speaks_the_same_over_tcp) {
  auto daemon = fakedaemon::listenTcp();
  ASSERT_TRUE(daemon);
  // The port was chosen by the kernel when the listener was bound, so it has to be read from the
  // daemon object.
  auto client = startClient("upcmd", {"-A", "127.0.0.1:" + std::to_string(daemon->tcpPort), "-i", "20 80"});
  ASSERT_TRUE(daemon->accept());
  EXPECT_EQ(daemon->receiveAfterAlive(), (Bytes{0x20, 0x80}));
  // Each side waits for the other before sending again, so TCP's lack of message boundaries does
  // not disturb the exact comparisons.
  daemon->send({0x20, 0x80, 0x05});
  EXPECT_EQ(exitStatus(*client), 1);
  EXPECT_EQ(hubtest::outputOf(*client), "20 80 05 \r\n");
}

TEST(UpcmdFakeDaemon, both_sockets_given_uses_tcp) {
  auto unixDaemon = fakedaemon::listenUnix();
  auto tcpDaemon = fakedaemon::listenTcp();
  auto client = startClient(
      "upcmd", {"-P", unixDaemon->socketPath, "-A", "127.0.0.1:" + std::to_string(tcpDaemon->tcpPort), "-i", "20 80"});
  // Upcmd connects to both sockets, so both daemons must accept, but the exchange runs over TCP
  // alone.
  ASSERT_TRUE(unixDaemon->accept());
  ASSERT_TRUE(tcpDaemon->accept());
  EXPECT_EQ(tcpDaemon->receiveAfterAlive(), (Bytes{0x20, 0x80}));
  tcpDaemon->send({0x20, 0x80, 0x01});
  EXPECT_EQ(exitStatus(*client), 1);
  // This holds just when nothing was sent on the UNIX socket: an unread byte there would make
  // clientClosed return false.
  EXPECT_TRUE(unixDaemon->clientClosed());
}

struct RefusedCase {
  std::vector<std::string> args;
  const char *message;
};

TEST(UpcmdFakeDaemon, refuses_commands_that_do_not_fit_before_connecting) {
  auto daemon = fakedaemon::listenUnix();
  std::string hex257;
  for (int i = 0; i < 257; ++i) {
    hex257 += "11 ";
  }
  // The command limit is 256 bytes. In the second case 11 gives one byte and the blank and text
  // another 257, 258 in all. The expected reply comes to 1 + 1 + 260 = 262 bytes, and a
  // 120-character file name alone overfills the 108 bytes Linux has for a socket path.
  const RefusedCase cases[] = {
      {{"-i", hex257}, "command too long"},
      {{"-i", "11 " + std::string(256, 'x')}, "command too long"},
      {{"-i", "11", "-o", "22 " + std::string(260, 'y')}, "expected reply too long"},
      {{"-i", "11", "-P", daemon->dir.file(std::string(120, 's'))}, "socket path too long"},
  };
  for (const RefusedCase &c : cases) {
    std::vector<std::string> args = {"-P", daemon->socketPath};
    // The case's options come last, so its own -P takes the place of the working one given first.
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto client = startClient("upcmd", args);
    EXPECT_EQ(exitStatus(*client), 2) << c.message;
    EXPECT_NE(hubtest::outputOf(*client).find(c.message), std::string::npos) << hubtest::outputOf(*client);
  }
}

TEST(UpcmdFakeDaemon, accepts_a_256_byte_command) {
  auto daemon = fakedaemon::listenUnix();
  // One byte from 11, the blank and 254 characters make exactly 256, the longest command accepted.
  auto client = startClient("upcmd", {"-P", daemon->socketPath, "-i", "11 " + std::string(254, 'x')});
  ASSERT_TRUE(daemon->accept());
  Bytes command = daemon->receiveAfterAlive();
  ASSERT_EQ(command.size(), 256u);
  // The command serves as its own reply, because without -o upcmd expects its own bytes back.
  daemon->send(command);
  EXPECT_EQ(exitStatus(*client), 1);
}

TEST(UpcmdFakeDaemon, start_up_checks_abort_naming_the_expression) {
  auto daemon = fakedaemon::listenUnix();
  // The texts must equal the checked expressions to the character, spaces included, so rewording a
  // check in upcmd breaks this test. The cases leave out the socket, leave out the command, give
  // an empty command, omit the port after the address, and name a socket file that does not exist.
  const std::pair<std::vector<std::string>, const char *> cases[] = {
      {{"-i", "20 80"}, "socketPath || socketAddr"},
      {{"-P", daemon->socketPath}, "cmdInStr"},
      {{"-P", daemon->socketPath, "-i", ""}, "cmdInLen && cmdOutLen"},
      {{"-A", "127.0.0.1", "-i", "20"}, "colonPtr"},
      {{"-P", daemon->dir.file("none"), "-i", "20"},
       "connect(socketFd, (struct sockaddr* ) sockaddrUn, sizeof(struct sockaddr_un)) == 0"},
  };
  for (const auto &[args, expression] : cases) {
    fakedaemon::expectCheckFails("upcmd", args, expression);
  }
}

}  // namespace
