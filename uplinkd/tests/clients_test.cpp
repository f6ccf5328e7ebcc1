// Client sessions: ids, routing of MCU frames by client id, the daemon's own
// message types, and messages of every length and type byte.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "clients.h"
#include "config.h"
#include "eventloop.h"
#include "fake_line.h"
#include "link.h"
#include "uplink/protocol.h"

namespace {

// Fixture that plays client programs against the real session code. Each client is a socket pair
// whose two ends sit at the same index in peers and daemonEnds. No event loop runs: tests call the
// daemon's handlers directly, so each step has finished when the call returns.
class ClientsTest : public ::testing::Test {
 protected:
  // The line member is built before SetUp runs, so the reset finds its descriptor in testLink and
  // attaches the link to it again.
  void SetUp() override { resetDaemonState(); }
  void TearDown() override {
    // Only the programs' ends are closed here; daemon ends still in clientFds are closed by the
    // next resetDaemonState.
    for (int fd : peers) close(fd);
  }

  // A connected client; returns the program's end of the socket pair.
  int connect(const char *desc = "[test]") {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds), 0);
    loopAdd(fds[0], EPOLLIN, readClient, &testClients);
    // A refused client is not recorded, which keeps the indexes of peers and daemonEnds in step.
    if (addClient(testClients, fds[0], desc) == 0) {
      close(fds[1]);
      return -1;
    }
    peers.push_back(fds[1]);
    daemonEnds.push_back(fds[0]);
    return fds[1];
  }
  // A SEQPACKET send is one whole message, so a single handler call takes exactly what was sent.
  void say(int peer, const Bytes &msg) {
    ASSERT_EQ(send(peer, msg.data(), msg.size(), 0), static_cast<ssize_t>(msg.size()));
    handle(daemonEnd(peer));
  }
  void handle(int fd) { readClient(&testClients, fd, EPOLLIN); }
  // Every message waiting for a client, as hex.
  std::vector<std::string> heard(int peer) {
    std::vector<std::string> out;
    uint8_t buf[300];
    // The loop ends when recv finds nothing waiting and returns -1. An empty packet would be
    // listed as an empty string.
    for (ssize_t n; (n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) >= 0;) out.push_back(toHex(Bytes(buf, buf + n)));
    return out;
  }
  int daemonEnd(int peer) {
    for (size_t i = 0; i < peers.size(); ++i)
      if (peers[i] == peer) return daemonEnds[i];
    return -1;
  }

  std::vector<int> peers;
  std::vector<int> daemonEnds;
  FakeLine line;
};

// The client id travels in the high nibble of the control byte. Ids 8, 9 and 10 would read as the
// control frames 0x8n, 0x9n and 0xAn, and id 0 addresses every client, which leaves twelve of
// sixteen.
TEST_F(ClientsTest, ids_skip_control_nibbles_and_table_holds_twelve) {
  for (int i = 0; i < 12; ++i) connect();
  std::vector<int> taken;
  for (int id = 0; id < kClientSlots; ++id)
    if (clientFds[id] != 0) taken.push_back(id);
  EXPECT_EQ(taken, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 11, 12, 13, 14, 15}));
  EXPECT_EQ(connect(), -1);  // thirteenth is rejected and closed
  // Read the descriptor first: dropping the client sets its slot to 0.
  int fd3 = clientFds[3];
  EXPECT_EQ(dropClient(testClients, fd3), 1);
  // A slot holding 0 is free, so looking up descriptor 0 finds the first usable free id, here the
  // one just given up.
  EXPECT_EQ(clientToCid(testClients, 0), 3);
  EXPECT_EQ(removeClient(testClients, fd3), 0);  // no longer a client
}

// With no MCU heard yet the alive query answers 0; the id query answers 2, since b connected
// second.
TEST_F(ClientsTest, alive_and_id_queries_answer_asker_only) {
  int a = connect(), b = connect();
  say(b, {0x00});
  say(b, {0x01});
  EXPECT_EQ(heard(a), std::vector<std::string>{});
  EXPECT_EQ(heard(b), (std::vector<std::string>{"00 00", "01 02"}));
}

TEST_F(ClientsTest, command_goes_to_mcu_stamped_with_client_id) {
  for (int i = 0; i < 5; ++i) connect();
  // The fifth client has id 5 and this is the first frame, sequence 0, hence control byte 0x50.
  // The message's first byte becomes the command and the rest the payload.
  say(peers[4], {0x20, 0x80});
  EXPECT_EQ(toHex(line.drain()), toHex(dataFrame(0x50, 0x20, {0x80})));
}

TEST_F(ClientsTest, mcu_frames_route_by_client_id) {
  for (int i = 0; i < 7; ++i) connect();
  receive(line, controlFrame(0x90));  // ready
  // Throws away whatever the ready frame made the daemon send, so the comparisons below see only
  // the data frames' effects.
  for (int p : peers) heard(p);
  receive(line, dataFrame(0x00, 0x21, {0x01, 0x02}));
  // The first good frame after synchronisation also reports the MCU alive.
  for (int p : peers) EXPECT_EQ(heard(p), (std::vector<std::string>{"21 01 02", "00 01"}));
  // Control byte 0x71 is id 7 with sequence 1. The low nibbles 0, 1 and 2 of the three data frames
  // keep the sequence unbroken.
  receive(line, dataFrame(0x71, 0x21, {0x03}));
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(heard(peers[i]), std::vector<std::string>{});
  EXPECT_EQ(heard(peers[6]), std::vector<std::string>{"21 03"});
  receive(line, dataFrame(0xB2, 0x21, {0x04}));  // id 11 is free: nobody
  for (int p : peers) EXPECT_EQ(heard(p), std::vector<std::string>{});
}

TEST_F(ClientsTest, log_control_needs_guard_for_frame_mask) {
  editSettings().logEnabled = 0x3F;
  applyLogControl(hex("05 01 01").data(), 3);
  EXPECT_EQ(editSettings().cLogEnabled, 1);
  EXPECT_EQ(editSettings().timestampEnabled, 1);
  // Without the guard bytes the frame mask is cleared, not kept: 0x3F becomes 0.
  EXPECT_EQ(editSettings().logEnabled, 0u);
  Bytes guarded = {0x05, 0x00, 0x00, uplink::kLogControlGuard[0], uplink::kLogControlGuard[1], 0x24};
  applyLogControl(guarded.data(), 6);
  EXPECT_EQ(editSettings().cLogEnabled, 0);
  EXPECT_EQ(editSettings().logEnabled, 0x24u);
  // One flipped bit in the second guard byte is enough to have the mask 0x24 cleared.
  guarded[4] ^= 1;
  applyLogControl(guarded.data(), 6);
  EXPECT_EQ(editSettings().logEnabled, 0u);
  applyLogControl(guarded.data(), 1);
  EXPECT_EQ(editSettings().cLogEnabled, 0);
}

TEST_F(ClientsTest, single_firmware_byte_is_ignored) {
  int a = connect();
  say(a, {0x03});
  EXPECT_EQ(heard(a), std::vector<std::string>{});
  EXPECT_EQ(toHex(line.drain()), "");
}

TEST_F(ClientsTest, firmware_request_for_missing_image_answers_no_image) {
  int a = connect();
  Bytes request = {0x03, 0x05, 0x01};
  for (char c : std::string("/nonexistent/image.bin")) request.push_back(static_cast<uint8_t>(c));
  say(a, request);  // path runs to the message's end, no terminating 0
  EXPECT_EQ(heard(a), std::vector<std::string>{"03 11"});
}

TEST_F(ClientsTest, firmware_request_with_mcu_version_does_nothing) {
  int a = connect();
  // Matches the request's second byte, so the answer is 03 10 and not the missing image's 03 11.
  version = 5;
  say(a, {0x03, 0x05, 0x01, 0x00});
  EXPECT_EQ(heard(a), std::vector<std::string>{"03 10"});
}

TEST_F(ClientsTest, empty_packets_keep_client) {
  int a = connect();
  // A second empty packet behind the first reads like the end of the stream.
  for (int queued : {1, 2}) {
    SCOPED_TRACE(queued);
    // On a SEQPACKET socket a zero-length send is a real packet, and the reader's recv returns 0
    // just as it does after a close.
    for (int i = 0; i < queued; ++i) ASSERT_EQ(send(a, "", 0, 0), 0);
    for (int i = 0; i < queued; ++i) handle(daemonEnd(a));
    EXPECT_EQ(clientToCid(testClients, daemonEnd(a)), 1);
  }
  close(a);
  // The descriptor is already closed; left in the list, TearDown would close that number a second
  // time.
  peers.clear();
  handle(clientFds[1]);
  EXPECT_EQ(clientFds[1], 0);
}

TEST_F(ClientsTest, messages_of_every_length_and_type_are_taken) {
  int a = connect();
  // One byte more than the largest message, so the length loop also covers an oversized one.
  Bytes msg(uplink::kMessageMax + 1, 0x00);  // zeros keep log control quiet
  for (int type : {0x00, 0x01, 0x03, 0x05, 0x20, 0xFF}) {
    for (size_t len = 1; len <= msg.size(); ++len) {
      msg[0] = static_cast<uint8_t>(type);
      ASSERT_GE(send(a, msg.data(), len, 0), 0);
      handle(clientFds[1]);
      // Both outputs are emptied on each pass, so that neither socket fills up over the many
      // rounds.
      heard(a);
      line.drain();
    }
  }
  for (int type = 0; type < 256; ++type) {
    for (size_t len : {1u, 2u, 3u, 6u, 256u}) {
      msg[0] = static_cast<uint8_t>(type);
      ASSERT_GE(send(a, msg.data(), len, 0), 0);
      handle(clientFds[1]);
      heard(a);
      line.drain();
    }
  }
  EXPECT_EQ(clientToCid(testClients, clientFds[1]), 1);
}

// A TCP client whose socket takes a message only in part: the rest follows as the
// socket drains, later messages queue behind it or are lost whole, and the stream
// the client reads is whole messages only.
TEST_F(ClientsTest, a_tcp_stream_never_carries_half_a_message) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  // Binding to port 0 lets the kernel choose a free port; this reads it back for the connect
  // below.
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &alen), 0);
  int peer = socket(AF_INET, SOCK_STREAM, 0);
  int small = 2048;
  // Small buffers on both ends make the kernel refuse data early. The receive size is set before
  // connecting because the TCP window is negotiated then.
  setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
  close(listener);
  ASSERT_GE(fd, 0);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  loopAdd(fd, EPOLLIN, readClient, &testClients);
  ASSERT_EQ(addClient(testClients, fd, "[tcp]"), 1);
  int id = clientToCid(testClients, fd);

  constexpr int kLen = 200;
  bool cut = false;
  for (int k = 0; k < 2000; ++k) {
    // Each message carries its number in bytes 1 and 2 and a fill derived from it: k = 300 gives
    // 01 2C and fill 0x34 (2100 modulo 256).
    Bytes msg(kLen, static_cast<uint8_t>(k * 7));
    msg[0] = 0x21;
    msg[1] = static_cast<uint8_t>(k >> 8);
    msg[2] = static_cast<uint8_t>(k);
    sendClient(testClients, id, msg.data(), kLen);
    // The peer reads nothing during this loop, so 400000 bytes are offered against full buffers
    // and some must wait in the daemon.
    cut = cut || pendingBytes(testClients, id) > 0;
  }
  ASSERT_TRUE(cut) << "the socket never took a message in part";
  EXPECT_LE(pendingBytes(testClients, id), kPendingMax);

  Bytes got;
  uint8_t buf[4096];
  while (pendingBytes(testClients, id) > 0) {
    pollfd p = {peer, POLLIN, 0};
    // The timeout turns a stalled stream into a failure instead of a hang.
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    ssize_t n = recv(peer, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.insert(got.end(), buf, buf + n);
    // The read above made room in the kernel; this moves more of the queue into it.
    flushClient(testClients, fd);
  }
  dropClient(testClients, fd);  // what the kernel still holds follows, then the end
  for (ssize_t n; (n = recv(peer, buf, sizeof buf, 0)) > 0;) got.insert(got.end(), buf, buf + n);
  close(peer);

  ASSERT_EQ(got.size() % kLen, 0u) << "half a message on the stream";
  int last = -1;
  for (size_t at = 0; at < got.size(); at += kLen) {
    int k = got[at + 1] << 8 | got[at + 2];
    // Numbers must rise but may skip, because messages that did not fit the queue are lost whole.
    EXPECT_GT(k, last) << "order";
    last = k;
    Bytes want(kLen, static_cast<uint8_t>(k * 7));
    want[0] = 0x21;
    want[1] = got[at + 1];
    want[2] = got[at + 2];
    ASSERT_TRUE(Bytes(got.begin() + static_cast<long>(at), got.begin() + static_cast<long>(at + kLen)) == want) << k;
  }
  EXPECT_GT(got.size(), static_cast<size_t>(kLen));
}

}  // namespace
