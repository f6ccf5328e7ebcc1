// uplinkd's bytes on the UART and its log lines, against literal values; the
// test plays the MCU on the pty itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include "linkrig.h"

using namespace linkrig;
using hubtest::fromHex;
using hubtest::toHex;

namespace {

// Checks byte for byte what the daemon puts on the serial line, what it hands to clients and what
// it logs. The test holds the MCU end of a pty: it reads the daemon's frames there and writes
// replies, while client sockets feed commands in from the other side. Until a sync ack is written
// the daemon repeats its hello, so tests that exchange data frames synchronise first. Expected
// frames come from the literals here or from frame helpers, and frame log lines are rebuilt from
// the same bytes through logLine and frameDump.
const Bytes kHello = fromHex("AA 00 01 00 01 DB 4B");
const Bytes kProbe0 = fromHex("AA A0 5F 47");
const Bytes kAck1 = fromHex("AA 81 1C 73");
const Bytes kSyncAck0 = fromHex("AA 90 0C 71");

struct GoldenRig : Rig {
  // Leaves the link unsynchronised, so the hello can still be observed; tests needing data traffic
  // call mcuSync themselves.
  bool start(const std::vector<std::string> &extra = {}) { return openMcuPty(*this) && startDaemon(*this, extra); }
};

// The dump that the frame log writes for a frame: start byte plain, control
// byte bold, length plain, command bold, payload plain, CRC underlined; every
// byte followed by one space in the default style.
std::string frameDump(const Bytes &f) {
  // The four-byte buffer just fits a space, two digits and the terminator. The separator precedes
  // all bytes but the first, so callers add the trailing space.
  auto hex = [](const uint8_t *p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
      snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
      s += b;
    }
    return s;
  };
  const std::string plain = "\x1b[0m", bold = "\x1b[0;1m", under = "\x1b[0;4m";
  std::string s = plain + hex(&f[0], 1) + " " + bold + hex(&f[1], 1) + plain + " ";
  int kind = f[1] >> 4;
  // Control frames carry no length or command, so their CRC starts at index 2: AA 81 1C 73
  // underlines 1C 73.
  if (kind == kAck || kind == kSync || kind == kProbe) return s + under + hex(&f[2], 2) + plain + " ";
  size_t n = f[2];
  s += hex(&f[2], 1) + " " + bold + hex(&f[3], 1) + plain + " ";
  // An empty payload must add nothing, or a second space would break the match. The CRC then sits
  // at index 4 + n, for example 5 in the seven-byte hello.
  if (n > 0) s += hex(&f[4], n) + " ";
  return s + under + hex(&f[4 + n], 2) + plain + " ";
}

std::string logLine(const char *style, const char *label, const Bytes &f) {
  char head[64];
  // Pads the label to 32 columns: "Serial TX" has 9 characters and gets 23 spaces. The line's
  // colour ends where frameDump opens with a reset.
  snprintf(head, sizeof head, "%-32s", label);
  return std::string("\x1b[") + style + "m" + head + frameDump(f) + "\r\n";
}

TEST(LinkGolden, hello_goes_out_and_repeats_until_synchronised) {
  GoldenRig r;
  ASSERT_TRUE(r.start());
  Bytes f;
  ASSERT_TRUE(readFrame(r, &f));
  EXPECT_EQ(toHex(f), toHex(kHello));
  ASSERT_TRUE(readFrame(r, &f));
  EXPECT_EQ(toHex(f), toHex(kHello)) << "the hello is resent while nobody answers";
  EXPECT_TRUE(daemonHealthy(r));
}

TEST(LinkGolden, sync_ack_is_followed_by_probe_with_sequence_zero) {
  GoldenRig r;
  ASSERT_TRUE(r.start());
  Bytes f;
  ASSERT_TRUE(readFrame(r, &f));
  ASSERT_TRUE(mcuWrite(r, kSyncAck0));
  do {
    // Skips exact hellos only, so any other frame arriving before the probe fails the comparison
    // below.
    ASSERT_TRUE(readFrame(r, &f));
  } while (f == kHello);  // resends already on their way
  EXPECT_EQ(toHex(f), toHex(kProbe0));
}

TEST(LinkGolden, mcu_frame_is_acknowledged_with_next_number_and_reaches_clients) {
  GoldenRig r;
  ASSERT_TRUE(r.start());
  int c = connectClient(r);
  ASSERT_GE(c, 0);
  ASSERT_TRUE(mcuSync(r));
  ASSERT_TRUE(mcuWrite(r, dataFrame(0, 0, 0x21, {0x01})));
  Bytes f;
  ASSERT_TRUE(readFrameNoProbe(r, &f));
  EXPECT_EQ(toHex(f), toHex(kAck1));
  Bytes m;
  ASSERT_TRUE(recvMsg(c, &m, kWaitMs, true));
  EXPECT_EQ(toHex(m), "21 01");
  close(c);
}

TEST(LinkGolden, client_command_leaves_as_data_frame_stamped_with_its_id) {
  GoldenRig r;
  ASSERT_TRUE(r.start());
  std::vector<int> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(connectClient(r));
    // Asking before the next connection pins the ids to 1 to 5 in order, which makes clients[4]
    // the client with id 5.
    ASSERT_EQ(askClientId(clients.back()), i + 1);
  }
  ASSERT_TRUE(mcuSync(r));
  ASSERT_TRUE(sendMsg(clients[4], {0x20, 0x80}));
  Bytes f;
  ASSERT_TRUE(readFrameNoProbe(r, &f));
  // Control byte 0x50: client 5, sequence 0; length 1, command 20, payload 80.
  Bytes want = fromHex("AA 50 01 20 80");
  // The CRC covers the start byte too and travels low byte first.
  uint16_t crc = crc16(want.data(), want.size());
  want.push_back(static_cast<uint8_t>(crc & 0xFF));
  want.push_back(static_cast<uint8_t>(crc >> 8));
  EXPECT_EQ(toHex(f), toHex(want));
  // The expected frame relies on the crc16 helper, so the helper is itself checked against the
  // well-known CRC-16/XMODEM check value.
  EXPECT_EQ(crc16(reinterpret_cast<const uint8_t *>("123456789"), 9), 0x31C3);
  for (int c : clients) close(c);
}

TEST(LinkGolden, mcu_hello_gets_sync_ack_and_version_request) {
  GoldenRig r;
  ASSERT_TRUE(r.start());
  ASSERT_TRUE(mcuSync(r));
  ASSERT_TRUE(mcuWrite(r, dataFrame(0, 0, 0x00, {0x11})));
  Bytes f;
  ASSERT_TRUE(readFrameNoProbe(r, &f));
  EXPECT_EQ(toHex(f), toHex(kSyncAck0));
  ASSERT_TRUE(readFrameNoProbe(r, &f));
  // The version request carries sequence 0. The literal below also pins the bytes that dataFrame
  // builds.
  EXPECT_EQ(toHex(f), toHex(dataFrame(0, 0, 0x06, {0x01})));
  EXPECT_EQ(toHex(f), "AA 00 01 06 01 7D E1");
}

TEST(LinkGolden, frame_log_lines_carry_label_and_styles) {
  GoldenRig r;
  ASSERT_TRUE(r.start({"--dLog=TX|TACK|RX|RACK|RET|PROBE"}));
  auto &d = *r.daemon;
  Bytes f;
  ASSERT_TRUE(readFrame(r, &f));
  ASSERT_TRUE(readFrame(r, &f));  // the first resend
  EXPECT_TRUE(hubtest::waitOutput(d, logLine("0;32;1", "Serial TX", kHello), kWaitMs));
  EXPECT_TRUE(hubtest::waitOutput(d, logLine("0;34;1", "Serial RET", kHello), kWaitMs));
  ASSERT_TRUE(mcuWrite(r, kSyncAck0));
  // TACK marks an acknowledgement arriving from the MCU; RACK, further down, marks the one the
  // daemon sends.
  EXPECT_TRUE(hubtest::waitOutput(d, logLine("0;32;1", "Serial TACK", kSyncAck0), kWaitMs));
  EXPECT_TRUE(hubtest::waitOutput(d, logLine("0;33", "Serial PROBE", kProbe0), kWaitMs));

  // A probe from the MCU is never logged as an acknowledgement received.
  size_t mark = hubtest::outputOf(d).size();
  Bytes rx = dataFrame(0, 0, 0x21, {0x01});
  ASSERT_TRUE(mcuWrite(r, kProbe0));
  // Sent after the probe as a fence: once this frame's lines appear, the probe has been processed
  // and a missing TACK line means something.
  ASSERT_TRUE(mcuWrite(r, rx));
  EXPECT_TRUE(hubtest::waitOutput(d, logLine("0;31;1", "Serial RX", rx), kWaitMs, mark));
  EXPECT_TRUE(hubtest::waitOutput(d, logLine("0;31;1", "Serial RACK", kAck1), kWaitMs, mark));
  std::string after = hubtest::outputOf(d).substr(mark);
  EXPECT_EQ(after.find(logLine("0;32;1", "Serial TACK", kProbe0)), std::string::npos);
  EXPECT_TRUE(daemonHealthy(r));
}

TEST(LinkGolden, client_log_lines_are_bold_reverse) {
  GoldenRig r;
  ASSERT_TRUE(r.start({"-c", "1"}));
  int c = connectClient(r);
  ASSERT_EQ(askClientId(c), 1);
  std::string desc = "[" + r.sock + "]";
  char head[512];
  snprintf(head, sizeof head, "\x1b[0;1;7mHi     C01  %-20s", desc.c_str());
  EXPECT_TRUE(hubtest::waitOutput(*r.daemon, head, kWaitMs));
  // askClientId's exchange supplies these lines: request 01 from the client, answer 01 01 to it.
  snprintf(head, sizeof head, "\x1b[0;1;7mFrom   C01  %-20s01\x1b[0m \r\n", desc.c_str());
  EXPECT_TRUE(hubtest::waitOutput(*r.daemon, head, kWaitMs));
  snprintf(head, sizeof head, "\x1b[0;1;7mTo     C01  %-20s01 01\x1b[0m \r\n", desc.c_str());
  EXPECT_TRUE(hubtest::waitOutput(*r.daemon, head, kWaitMs));
  // Closed before the last check because the disconnect is what triggers the Bye line.
  close(c);
  snprintf(head, sizeof head, "\x1b[0;1;7mBye    C01  %-20s", desc.c_str());
  EXPECT_TRUE(hubtest::waitOutput(*r.daemon, head, kWaitMs));
}

}  // namespace
