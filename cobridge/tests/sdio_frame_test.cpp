// Frame layer: encoder, decoder and header check on the link's own bytes.
#include <gtest/gtest.h>

#include <cstring>

#include "frame_support.h"
#include "sdio_frame.h"

namespace {

using cbtest::bytes;

// Adds up n bytes and keeps the low eight bits. A whole frame must come to 0xFF, with the checksum
// in byte 5 making up the difference.
unsigned byte_sum(const uint8_t *b, int n) {
  unsigned s = 0;
  for (int i = 0; i < n; ++i) {
    s += b[i];
  }
  return s & 0xFF;
}

TEST(SdioFrame, three_byte_payload_gives_thirteen_bytes_with_length_seven_and_sum_ff) {
  const uint8_t payload[] = {0x11, 0x22, 0x33};
  uint8_t out[SDIO_TL_TX_FRAME_MAX] = {};
  // The odd starting value shows that the encoder really set the total.
  uint16_t total = 0xBEEF;
  ASSERT_EQ(sdio_tl_encode(0xB030, payload, 3, out, &total), 0);
  ASSERT_EQ(total, 13);
  EXPECT_EQ(out[0], 0xA5);
  EXPECT_EQ(out[1], 0x22);
  // The length field counts the payload and the four header bytes 6 to 9, so 3 + 4 = 7. The six
  // bytes before them bring the total to 13.
  EXPECT_EQ(out[3] | (out[4] << 8), 7);
  EXPECT_EQ(out[6], 1);
  EXPECT_EQ(out[7], 0x30);
  EXPECT_EQ(out[8], 0xB0);
  EXPECT_EQ(out[9], 0);
  EXPECT_EQ(std::memcmp(out + 10, payload, 3), 0);
  EXPECT_EQ(byte_sum(out, 13), 0xFFu);
  EXPECT_EQ(out[13], 0) << "nothing written past the frame";
  // Same bytes as the wire layout built by hand, sequence number aside.
  bytes expect = cbtest::wire_frame(0xB030, {0x11, 0x22, 0x33}, out[2]);
  EXPECT_EQ(bytes(out, out + 13), expect);
  EXPECT_EQ(sdio_tl_decode(out, 13), 0);
}

TEST(SdioFrame, sequence_number_advances_per_frame_and_wraps) {
  const uint8_t p[] = {1};
  uint8_t out[16] = {};
  uint16_t total = 0;
  ASSERT_EQ(sdio_tl_encode(0x0001, p, 1, out, &total), 0);
  // The first number is taken from a frame, not assumed to be 0, because frames encoded by earlier
  // tests may have moved the counter on.
  uint8_t seq = out[2];
  // 300 rounds are more than the 256 values of one byte, so the step from 255 to 0 is crossed
  // whatever the start.
  for (int i = 0; i < 300; ++i) {
    std::memset(out, 0, sizeof out);
    ASSERT_EQ(sdio_tl_encode(0x0001, p, 1, out, &total), 0);
    EXPECT_EQ(out[2], static_cast<uint8_t>(seq + 1));
    EXPECT_EQ(sdio_tl_decode(out, total), 0);
    seq = out[2];
  }
}

TEST(SdioFrame, encoder_refuses_what_has_no_frame) {
  // Both buffers start as zeros, and out has 64 spare bytes, so a write by a refused call or past
  // the largest frame shows up.
  static uint8_t big[SDIO_TL_TX_PAYLOAD_MAX + 1];
  static uint8_t out[SDIO_TL_TX_FRAME_MAX + 64];
  uint16_t total = 0xBEEF;
  EXPECT_EQ(sdio_tl_encode(0xB030, big, 0, out, &total), -1);
  EXPECT_EQ(sdio_tl_encode(0xB030, nullptr, 3, out, &total), -1);
  EXPECT_EQ(sdio_tl_encode(0xB030, big, 3, nullptr, &total), -1);
  EXPECT_EQ(sdio_tl_encode(0xB030, big, 3, out, nullptr), -1);
  EXPECT_EQ(sdio_tl_encode(0xB030, big, SDIO_TL_TX_PAYLOAD_MAX + 1, out, &total), -1)
      << "2039 payload bytes do not fit the 2048-byte frame";
  EXPECT_EQ(total, 0xBEEF);
  for (uint8_t b : out) {
    ASSERT_EQ(b, 0) << "a refused frame writes nothing";
  }
  // This must follow the zero check, since it fills out. The largest payload, 2038 bytes, plus the
  // 10-byte header gives exactly 2048.
  ASSERT_EQ(sdio_tl_encode(0xB030, big, SDIO_TL_TX_PAYLOAD_MAX, out, &total), 0);
  EXPECT_EQ(total, SDIO_TL_TX_FRAME_MAX);
  EXPECT_EQ(out[SDIO_TL_TX_FRAME_MAX], 0);
  EXPECT_EQ(sdio_tl_decode(out, total), 0);
}

TEST(SdioFrame, decode_rejects_every_altered_byte) {
  const bytes good = cbtest::wire_frame(0xB030, cbtest::text_bytes("{\"method\":\"x\"}"));
  ASSERT_EQ(sdio_tl_decode(good.data(), static_cast<int>(good.size())), 0);
  for (size_t i = 0; i < good.size(); ++i) {
    bytes bad = good;
    // Flipping bit 6 moves a byte by 64 up or down, so the sum modulo 256 can't stay at 0xFF,
    // whichever byte is hit.
    bad[i] ^= 0x40;
    EXPECT_EQ(sdio_tl_decode(bad.data(), static_cast<int>(bad.size())), -1) << "byte " << i;
  }
}

struct DecodeRow {
  const char *name;
  bytes frame;
  // Passed apart from the frame's own size, so that a row can offer fewer bytes than the frame
  // holds.
  int n;
  int expect;
};

TEST(SdioFrame, decode_rows) {
  const bytes ok = cbtest::wire_frame(0x1234, {9});
  bytes no_start = ok;
  // Byte 0 goes down by one and byte 5 up by one, so the sum is unchanged and only the start byte
  // can cause the refusal.
  no_start[0] = 0xA4;  // sum fixed up below
  no_start[5] = static_cast<uint8_t>(no_start[5] + 1);
  const DecodeRow rows[] = {
      {"good", ok, 11, 0},
      {"empty", ok, 0, -1},
      {"shorter than its length field", ok, 10, -1},
      {"no start byte though the sum holds", no_start, 11, -1},
      {"heartbeat without payload", cbtest::wire_frame(0xFFFF, {}), 10, 0},
      {"single 0xFF", {0xFF}, 1, -1},
  };
  for (const DecodeRow &r : rows) {
    EXPECT_EQ(sdio_tl_decode(r.frame.data(), r.n), r.expect) << r.name;
  }
}

struct HeaderRow {
  const char *name;
  bytes header;
  int expect;
};

TEST(SdioFrame, check_header_rows) {
  // The result is 0 for a good header, the index of the next 0xA5 to shift to the front, or -1
  // when there is none. The search after a bad header begins at index 1, or the same start would
  // be found again. Only a pointer is passed, so each row needs all ten bytes.
  const HeaderRow rows[] = {
      {"valid", {0xA5, 0x22, 0, 7, 0, 0, 1, 0x30, 0xB0, 0}, 0},
      {"low nibble 2 is enough", {0xA5, 0xF2, 9, 7, 0, 0, 1, 0, 0, 0}, 0},
      {"byte 6 not 1, next start at 1", {0xA5, 0xA5, 0, 0, 0, 0, 2, 0, 0, 0}, 1},
      {"bad flags, start again at 4", {0xA5, 0x21, 0, 0, 0xA5, 0, 1, 0, 0, 0}, 4},
      {"stray bytes then a start at 3", {1, 2, 3, 0xA5, 0x22, 0, 7, 0, 0, 0}, 3},
      {"start at 9", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0xA5}, 9},
      {"ten bytes without 0xA5", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, -1},
      {"lone start at 0 with a bad header", {0xA5, 0, 0, 0, 0, 0, 1, 0, 0, 0}, -1},
  };
  for (const HeaderRow &r : rows) {
    EXPECT_EQ(sdio_tl_check_header(r.header.data()), r.expect) << r.name;
  }
}

}  // namespace
