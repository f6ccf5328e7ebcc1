// uplinkd against malformed input from clients and from the MCU: nothing may
// crash it or make it read past a buffer (the suite runs under sanitizers).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "linkrig.h"

using namespace linkrig;
using hubtest::toHex;

namespace {

void drain(int fd) {
  uint8_t buf[1024];
  while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {}
}

void drainPty(Rig &r) {
  uint8_t buf[4096];
  while (hubtest::readFor(r.pty->master, buf, sizeof buf, 0) > 0) {}
  r.mcuAcc.clear();
}

// The daemon still serves a new client end to end. After a flood its 32 KiB
// retransmission ring may still be full, and a frame it cannot queue is lost
// without notice (the client's own retry is the remedy), so ask again every
// few seconds while the ring drains through the window of three.
constexpr int kAskAgainMs = 3000;
constexpr int kAsks = 30;

bool stillServes(Rig &r) {
  int c = connectClient(r);
  if (c < 0) return false;
  bool ok = waitAlive(c);
  bool answered = false;
  Bytes m;
  for (int ask = 0; ok && !answered && ask < kAsks; ++ask) {
    ok = sendMsg(c, {0x21, 0x5A});
    while (ok && !answered && recvMsg(c, &m, kAskAgainMs, true)) answered = toHex(m) == "21 99";
  }
  close(c);
  return answered;
}

TEST(LinkBadInput, client_messages_of_every_length_and_every_type) {
  Rig r;
  ASSERT_TRUE(startSim(r, {"-q", "-E", "-r", "21=2199"}));
  ASSERT_TRUE(startDaemon(r));
  int c = connectClient(r);
  ASSERT_TRUE(waitAlive(c));
  Bytes body = pattern(400, 11);
  auto sendRaw = [&](uint8_t type, size_t len) {
    Bytes m(body.begin(), body.begin() + static_cast<long>(len));
    if (len > 0) m[0] = type;
    send(c, m.data(), m.size(), MSG_NOSIGNAL);  // an over-long packet is cut by the daemon's receive
    drain(c);
  };
  for (size_t len = 0; len <= 300; ++len) sendRaw(static_cast<uint8_t>(0x40 + len % 64), len);
  for (int type = 0; type < 256; ++type)
    for (size_t len : {1, 2, 3, 4, 5, 6, 7, 255, 256, 257}) sendRaw(static_cast<uint8_t>(type), len);
  // A firmware request whose path fills the message with no terminating zero.
  Bytes fw(256, 'a');
  fw[0] = 0x03;
  fw[1] = 0x00;
  fw[2] = 0x01;
  ASSERT_TRUE(sendMsg(c, fw));
  Bytes m;
  bool answered = false;
  while (!answered && recvMsg(c, &m, kWaitMs)) answered = toHex(m) == "03 11";
  EXPECT_TRUE(answered) << "unreadable image";
  close(c);
  EXPECT_TRUE(stillServes(r));
  EXPECT_TRUE(daemonHealthy(r));
}

TEST(LinkBadInput, mcu_frames_of_every_length_byte_are_delivered_whole) {
  Rig r;
  ASSERT_TRUE(openMcuPty(r));
  ASSERT_TRUE(startDaemon(r));
  int c = connectClient(r);
  ASSERT_EQ(askClientId(c), 1);
  ASSERT_TRUE(mcuSync(r));
  Bytes body = pattern(255, 12);
  for (int len = 0; len < 256; ++len) {
    Bytes payload(body.begin(), body.begin() + len);
    ASSERT_TRUE(mcuWrite(r, dataFrame(0, len, 0x21, payload)));
    Bytes m;
    ASSERT_TRUE(recvMsg(c, &m, kWaitMs, true)) << "length " << len;
    EXPECT_EQ(m.size(), static_cast<size_t>(len) + 1) << "length " << len;
    drainPty(r);
  }
  close(c);
  EXPECT_TRUE(daemonHealthy(r));
}

TEST(LinkBadInput, mcu_frames_with_bad_crc_for_every_control_byte_are_dropped) {
  Rig r;
  ASSERT_TRUE(openMcuPty(r));
  ASSERT_TRUE(startDaemon(r));
  int c = connectClient(r);
  ASSERT_EQ(askClientId(c), 1);
  ASSERT_TRUE(mcuSync(r));
  for (int b1 = 0; b1 < 256; ++b1) {
    for (int len : {0, 1, 7, 255}) {
      int kind = b1 >> 4;
      bool control = kind == kAck || kind == kSync || kind == kProbe;
      Bytes f = dataFrame(b1 >> 4, b1 & 0x0F, 0x21, Bytes(static_cast<size_t>(len), 0x55));
      if (control) f.resize(4);
      f.back() ^= 0xFF;  // break the CRC; the frame keeps the length the receiver cuts
      ASSERT_TRUE(mcuWrite(r, f));
    }
    drainPty(r);
  }
  // The line is still in step: the next good frame is delivered.
  ASSERT_TRUE(mcuWrite(r, dataFrame(0, 0, 0x21, {0x77})));
  Bytes m;
  ASSERT_TRUE(recvMsg(c, &m, kWaitMs, true));
  EXPECT_EQ(toHex(m), "21 77");
  close(c);
  EXPECT_TRUE(daemonHealthy(r));
}

TEST(LinkBadInput, a_client_that_vanishes_during_an_update_is_removed) {
  Rig r;
  std::string image = r.dir.file("image.bin");
  ASSERT_TRUE(writeFile(image, pattern(3000, 2)));
  ASSERT_TRUE(startSim(r, {"-F", "mute=2:4", "-r", "21=2199", "-o", r.dir.file("got.bin")}));
  ASSERT_TRUE(startDaemon(r));
  int requester = connectClient(r), bystander = connectClient(r);
  ASSERT_TRUE(waitAlive(requester));
  Bytes req{0x03, 0x00, 0x01};
  req.insert(req.end(), image.begin(), image.end());
  req.push_back(0);
  ASSERT_TRUE(sendMsg(requester, req));
  Bytes m;
  bool begun = false;
  while (!begun && recvMsg(requester, &m, kWaitMs)) begun = toHex(m) == "03 00";
  ASSERT_TRUE(begun);
  close(bystander);  // gone while block 2 waits for its answer
  bool done = false;
  while (!done && recvMsg(requester, &m, 30000)) done = toHex(m) == "03 01";
  EXPECT_TRUE(done);
  close(requester);
  EXPECT_TRUE(stillServes(r));
  EXPECT_TRUE(daemonHealthy(r));
}

}  // namespace
