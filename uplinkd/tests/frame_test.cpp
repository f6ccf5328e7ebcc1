// Link frames: golden bytes of the writers, and the receiver cutting frames out
// of a byte stream whatever way the bytes arrive.
#include <gtest/gtest.h>

#include <cstring>

#include "eventloop.h"
#include "capture.h"
#include "config.h"
#include "fake_line.h"
#include "frame.h"
#include "link.h"
#include "util/log.h"

namespace {

// Fixture with a fresh daemon state and a fake line, so frames written by the link can be read
// back raw and received bytes can be fed in any portions.
class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override { resetDaemonState(); }
  FakeLine line;
};

// 0x31C3 is the published check value of CRC-16/XMODEM for the text 123456789.
TEST_F(FrameTest, crc_check_value_over_digits) {
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(getCrc(digits, 9), 0x31C3);
}

// One writer case. An empty wire means the expected bytes come from the tests' own frame builder
// instead of a literal.
struct GoldenFrame {
  const char *name;
  int32_t seq;
  int clientId;
  uint8_t command;
  const char *payload;
  const char *wire;
};

TEST_F(FrameTest, data_frames_match_golden_bytes) {
  const GoldenFrame rows[] = {
      {"hello", 0, 0, 0x00, "01", "AA 00 01 00 01 DB 4B"},
      {"client 5 command 20", 3, 5, 0x20, "80", ""},
      {"empty payload", 0x1F, 15, 0x42, "", ""},
  };
  for (const GoldenFrame &row : rows) {
    SCOPED_TRACE(row.name);
    Bytes payload = hex(row.payload);
    // writeDataFrame takes only a payload length, so the payload must already lie in cmd behind
    // the header.
    if (!payload.empty()) memcpy(cmd + kFrameHeaderLen, payload.data(), payload.size());
    int n = static_cast<int>(payload.size());
    EXPECT_EQ(writeDataFrame(testLink, row.seq, row.clientId, row.command, n), n + kDataFrameOverhead);
    // The control byte joins the id and the low sequence nibble: client 15 with sequence 0x1F
    // gives 0xFF.
    Bytes expected = *row.wire
                         ? hex(row.wire)
                         : dataFrame(static_cast<uint8_t>(row.clientId << 4 | (row.seq & 0x0F)), row.command, payload);
    EXPECT_EQ(toHex(line.drain()), toHex(expected));
  }
}

TEST_F(FrameTest, control_frames_match_golden_bytes) {
  struct Row {
    int32_t seq;
    uint8_t kind;
    const char *wire;
  } rows[] = {
      {0, KindProbe, "AA A0 5F 47"},
      {1, KindAck, "AA 81 1C 73"},
      {0, KindSyncAck, "AA 90 0C 71"},
  };
  for (const Row &row : rows) {
    EXPECT_EQ(encodeAck(testLink, row.seq, row.kind), kControlFrameLen);
    EXPECT_EQ(toHex(line.drain()), row.wire);
  }
}

TEST_F(FrameTest, only_low_nibble_of_sequence_travels) {
  // Sequence 0x13 is cut to 3, which with the acknowledgement's high nibble 8 gives 0x83.
  encodeAck(testLink, 0x13, KindAck);
  EXPECT_EQ(toHex(line.drain()), toHex(controlFrame(0x83)));
}

TEST_F(FrameTest, little_endian_helpers) {
  uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  // Three bytes are asked for, so the fourth must keep its 0xEE.
  moveI(out, 0x12345678, 3);
  EXPECT_EQ(toHex(Bytes(out, out + 4)), "78 56 34 EE");
  const uint8_t in[4] = {0x78, 0x56, 0x34, 0x12};
  EXPECT_EQ(parseI(in), 0x12345678u);
}

// Runs the bare receiver over bytes and lists each good frame as hex.
std::vector<std::string> cut(const FakeLine &line, const Bytes &bytes, bool oneByteAtATime) {
  FrameRx_t rx{};
  std::vector<std::string> frames;
  auto step = [&] {
    // A step yields at most one frame, which is copied out at once because rx.buf is reused for
    // the next.
    RxResult r = frameRxStep(rx, serialFd);
    if (r != RxResult::None) frames.push_back(toHex(Bytes(rx.buf, rx.buf + frameLength(rx.buf))));
  };
  if (oneByteAtATime) {
    for (uint8_t b : bytes) {
      line.feed({b});
      step();
    }
  } else {
    line.feed(bytes);
  }
  // Reading goes on well past the last byte, since a step may end without a frame while the
  // receiver is between stages.
  for (size_t i = 0; i < bytes.size() + 4; ++i) step();
  return frames;
}

TEST_F(FrameTest, receiver_cuts_frames_from_stream) {
  Bytes long255(255, 0xAA);
  // The payload consists of start bytes, so a receiver that restarted at each AA would lose the
  // frame.
  Bytes frame255 = dataFrame(0x13, 0x21, long255);
  struct Row {
    const char *name;
    Bytes stream;
    std::vector<std::string> frames;
  } rows[] = {
      {"leading byte skipped", hex("00 AA A0 5F 47"), {"AA A0 5F 47"}},
      {"bad crc dropped, next frame found", hex("AA 81 1C 74 AA 81 1C 73"), {"AA 81 1C 73"}},
      {"length 0 data frame", dataFrame(0x11, 0x30, {}), {toHex(dataFrame(0x11, 0x30, {}))}},
      {"length 255 data frame full of AA", frame255, {toHex(frame255)}},
      {"control kind decides the length", hex("AA 85 00 01 02 03"), {}},
      {"two frames back to back", hex("AA 81 1C 73 AA 90 0C 71"), {"AA 81 1C 73", "AA 90 0C 71"}},
      {"garbled length swallows what follows", hex("AA 10 05 21 00 00 AA 81 1C 73 00 00"), {}},
  };
  // In the garbled row, length 5 makes an 11-byte frame: 4 header bytes, 5 of payload and 2 of
  // CRC. It takes in the acknowledgement behind it, fails its CRC, and the single 00 left over
  // starts nothing.
  for (const Row &row : rows) {
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (bytewise ? ", byte by byte" : ", at once"));
      line.drain();
      EXPECT_EQ(cut(line, row.stream, bytewise), row.frames);
    }
  }
}

TEST_F(FrameTest, data_frame_with_control_nibble_is_taken_for_control_frame) {
  // 0x85 marks an acknowledgement: four bytes whatever the length byte says.
  Bytes stream = controlFrame(0x85);
  // Read as a data frame, 07 would be part of a longer frame; here both bytes are skipped, as
  // neither is a start byte.
  Bytes tail = {0x07, 0x00};
  stream.insert(stream.end(), tail.begin(), tail.end());
  EXPECT_EQ(cut(line, stream, false), std::vector<std::string>{toHex(controlFrame(0x85))});
}

TEST_F(FrameTest, received_probe_is_never_logged_as_tack) {
  editSettings().logEnabled = 0x3F;
  ready = 1;
  std::string log = captureStdout([&] { receive(line, hex("AA A0 5F 47")); });
  EXPECT_EQ(log.find("Serial TACK"), std::string::npos);
  // The acknowledgement does get the label, which proves that logging was on when the probe went
  // without it.
  log = captureStdout([&] { receive(line, hex("AA 81 1C 73")); });
  EXPECT_NE(log.find("Serial TACK"), std::string::npos);
}

TEST_F(FrameTest, frame_log_line_pads_label_and_dumps_fields_in_their_styles) {
  editSettings().logEnabled = 0x04;
  ready = 1;
  Log_Color_Reset();  // the style in force carries over from earlier output
  std::string log = captureStdout([&] { receive(line, dataFrame(0x00, 0x21, {0x55})); });
  // Holds the whole frame, not just its CRC: four header bytes and one payload byte put the CRC at
  // indexes 5 and 6.
  Bytes crc = dataFrame(0x00, 0x21, {0x55});
  char tail[64];
  snprintf(tail, sizeof tail, "\x1b[0;4m%02X %02X\x1b[0m \r\n", crc[5], crc[6]);
  // Only the first line is compared; whatever the daemon logs after it does not matter here.
  EXPECT_EQ(log.substr(0, log.find("\r\n") + 2),
            std::string(
                "\x1b[0;31;1mSerial RX                       \x1b[0mAA \x1b[0;1m00\x1b[0m 01 \x1b[0;1m21\x1b[0m 55 ") +
                tail);
}

}  // namespace
