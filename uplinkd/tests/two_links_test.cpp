// Two daemons' worth of modules in one process, on one loop: each link with its
// own line and clients. Nothing a module keeps is shared, so what happens on one
// link never shows on the other.
#include <gtest/gtest.h>

#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "clients.h"
#include "eventloop.h"
#include "fake_line.h"
#include "link.h"

namespace {

// One link of the two: its modules, its line, its clients (the programs' ends).
struct Side {
  DaemonRig rig{};
  FakeLine line{rig.link};
  std::vector<int> peers;

  // Only the line is served: the link's timers (retransmission every 50 ms) would
  // add frames at whatever time the machine's load decides.
  Side() {
    attachRig(rig, rig.link.line.fd);
    loopAdd(rig.link.line.fd, EPOLLIN, onSerialEvent, &rig.link);
  }
  ~Side() {
    loopRemove(rig.link.line.fd);
    for (int fd : {rig.link.probeFd, rig.link.retransFd, rig.link.timeoutFd}) close(fd);
    for (int fd : rig.clients.clientFds)
      if (fd != 0) dropClient(rig.clients, fd);
    for (int fd : peers) close(fd);
  }
  // A connected client, served by the loop; returns the program's end.
  int connect() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds), 0);
    EXPECT_EQ(addClient(rig.clients, fds[0], "[side]"), 1);
    EXPECT_EQ(loopAdd(fds[0], EPOLLIN, readClient, &rig.clients), 0);
    peers.push_back(fds[1]);
    return fds[1];
  }
};

// Every message waiting for a client, as hex.
std::vector<std::string> heard(int peer) {
  std::vector<std::string> out;
  uint8_t buf[300];
  for (ssize_t n; (n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) >= 0;) out.push_back(toHex(Bytes(buf, buf + n)));
  return out;
}

class TwoLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetDaemonState();
    epollFd = loopInit();
  }

  // Loop turns while anything is ready: the sockets are local, so what was sent is
  // there at once (the loop's own wait has no time-out).
  void settle() {
    pollfd p = {epollFd, POLLIN, 0};
    while (poll(&p, 1, 10) == 1) loopWait();
  }
  void say(int peer, const Bytes &msg) {
    ASSERT_EQ(send(peer, msg.data(), msg.size(), 0), static_cast<ssize_t>(msg.size()));
  }

  int epollFd = -1;
};

TEST_F(TwoLinksTest, a_command_and_its_answer_stay_on_their_own_link) {
  Side a, b;
  const int a1 = a.connect(), a2 = a.connect();
  const int b1 = b.connect(), b2 = b.connect();
  a.line.feed(controlFrame(0x90));  // both links ready
  b.line.feed(controlFrame(0x90));
  settle();
  EXPECT_EQ(toHex(a.line.drain()), "AA A0 5F 47");
  EXPECT_EQ(toHex(b.line.drain()), "AA A0 5F 47");

  // Client 1 of each link: the same id, two id spaces.
  say(a1, {0x20, 0x80});
  say(b1, {0x20, 0x81, 0x82});
  settle();
  EXPECT_EQ(toHex(a.line.drain()), toHex(dataFrame(0x10, 0x20, {0x80})));
  EXPECT_EQ(toHex(b.line.drain()), toHex(dataFrame(0x10, 0x20, {0x81, 0x82})));

  // A's MCU answers client 1, then everyone; only A's clients hear it.
  a.line.feed(controlFrame(0x81));
  a.line.feed(dataFrame(0x10, 0x21, {0x01}));
  a.line.feed(dataFrame(0x01, 0x21, {0x02}));
  settle();
  EXPECT_EQ(heard(a1), (std::vector<std::string>{"00 01", "21 01", "21 02"}));
  EXPECT_EQ(heard(a2), (std::vector<std::string>{"00 01", "21 02"}));
  EXPECT_EQ(heard(b1), std::vector<std::string>{});
  EXPECT_EQ(heard(b2), std::vector<std::string>{});
  EXPECT_EQ(toHex(a.line.drain()), toHex(controlFrame(0x81)) + " " + toHex(controlFrame(0x82)));
  EXPECT_EQ(toHex(b.line.drain()), "") << "A's acknowledgements went out on B's line";
  EXPECT_EQ(a.rig.link.ackTxSeq, 1);
  EXPECT_EQ(b.rig.link.ackTxSeq, 0);
  EXPECT_EQ(linkAlive(a.rig.link), 1);
  EXPECT_EQ(linkAlive(b.rig.link), 0);

  // And the other way round: B's answer to its client 2 reaches that client only.
  say(b2, {0x00});  // B's MCU is not alive yet: only B's clients know
  settle();
  EXPECT_EQ(heard(b2), std::vector<std::string>{"00 00"});
  b.line.feed(dataFrame(0x20, 0x21, {0x03}));
  settle();
  EXPECT_EQ(heard(b1), std::vector<std::string>{"00 01"});
  EXPECT_EQ(heard(b2), (std::vector<std::string>{"21 03", "00 01"}));
  EXPECT_EQ(heard(a1), std::vector<std::string>{});
  EXPECT_EQ(heard(a2), std::vector<std::string>{});
  EXPECT_EQ(toHex(b.line.drain()), "AA 81 1C 73");
  EXPECT_EQ(toHex(a.line.drain()), "");
}

}  // namespace
