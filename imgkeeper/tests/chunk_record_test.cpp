// Download request bytes and the checks of answer records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "chunk_record.h"

namespace {

// Pins the byte layout of download requests and the bounds put on answer records. Requests are
// built from a filled header and a URL and compared as hex text, which this helper produces.
// Answers are parsed once from a zeroed buffer under many claimed lengths and once from a complete
// frame. Together the two answer tests show that the data length follows from the record's length
// and not from the count stored in the frame.
std::string hex(const uint8_t *p, int n) {
  std::string s;
  char b[4];
  for (int i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X", p[i]);
    s += b;
  }
  return s;
}

TEST(ChunkRequest, layout_is_little_endian_with_the_url_and_its_nul) {
  chunk_header_t h;
  // The last argument is the URL's length with its NUL: 10 + 1 = 11, seen as 0B00 at bytes 24 and
  // 25. The value 0x1000 appears as 00100000 and the length 2048, which is 0x0800, as 0008.
  chunk_header_fill(&h, 0x1000, 3, CHUNK_KIND_NEXT, 2048, 11);
  uint8_t out[CHUNK_REQUEST_MAX];
  const int n = chunk_request_build(&h, "http://h/p", out);
  ASSERT_EQ(n, 26 + 11);
  EXPECT_EQ(hex(out, 26),
            "0128B000"
            "00000000"
            "00000000"
            "00100000"
            "03000000"
            "0200"
            "0008"
            "0B00");
  EXPECT_STREQ(reinterpret_cast<const char *>(out + 26), "http://h/p");
  // Byte 36 is the last of the 37 and holds the URL's NUL.
  EXPECT_EQ(out[36], 0);
  EXPECT_EQ(chunk_header_sequence(&h), 3u);
  EXPECT_EQ(chunk_header_value(&h), 0x1000u);
  EXPECT_EQ(chunk_header_length(&h), 2048);
  chunk_header_set_kind(&h, CHUNK_KIND_FIRST);
  // The kind starts at byte 20, so changing it after the fill shows there.
  EXPECT_EQ(h.bytes[20], 1);
}

TEST(ChunkRequest, url_longer_than_485_is_refused) {
  chunk_header_t h;
  chunk_header_fill(&h, 0, 0, CHUNK_KIND_FIRST, 16, 0);
  uint8_t out[CHUNK_REQUEST_MAX];
  const std::string fits(485, 'u');
  // 485 characters and the NUL make 486 bytes, and with the 26 of the header 512. One character
  // more must be refused.
  EXPECT_EQ(chunk_request_build(&h, fits.c_str(), out), 26 + 486);
  const std::string too_long(486, 'u');
  EXPECT_EQ(chunk_request_build(&h, too_long.c_str(), out), -1);
  EXPECT_EQ(chunk_request_build(&h, nullptr, out), -1);
}

struct AnswerRow {
  int32_t length;
  chunk_answer_check check;
  int data_len;
};

TEST(ChunkAnswer, head_and_buffer_bounds) {
  // The head takes 24 bytes and the data at most 2112, so 2136 is the largest length accepted. The
  // longest claim goes far beyond the 8192 bytes behind it and has to be refused by its number
  // alone.
  const AnswerRow rows[] = {
      {-1, CHUNK_ANSWER_SHORT, 0},
      {0, CHUNK_ANSWER_SHORT, 0},
      {23, CHUNK_ANSWER_SHORT, 0},
      {24, CHUNK_ANSWER_OK, 0},
      {25, CHUNK_ANSWER_OK, 1},
      {24 + 2112, CHUNK_ANSWER_OK, 2112},
      {24 + 2113, CHUNK_ANSWER_TOO_BIG, 0},
      {8192, CHUNK_ANSWER_TOO_BIG, 0},
      {INT32_MAX, CHUNK_ANSWER_TOO_BIG, 0},
  };
  std::vector<uint8_t> data(8192, 0);
  // Sequence number 0x01020304 at data bytes 16-19.
  data[16] = 4;
  data[17] = 3;
  data[18] = 2;
  data[19] = 1;
  for (const AnswerRow &r : rows) {
    SCOPED_TRACE(r.length);
    // These start values show whether a refused answer leaves the sequence and the data length
    // untouched.
    chunk_answer_t a{0xEEEEEEEE, 0xEEEEEEEE, 0xFFFFFFFF, -7};
    EXPECT_EQ(chunk_answer_parse(data.data(), r.length, &a), r.check);
    if (r.check == CHUNK_ANSWER_OK) {
      EXPECT_EQ(a.sequence, 0x01020304u);
      EXPECT_EQ(a.data_len, r.data_len);
      EXPECT_EQ(a.status, 0u);
      EXPECT_EQ(a.offset, 0u);
    } else {
      EXPECT_EQ(a.sequence, 0xFFFFFFFFu);
      EXPECT_EQ(a.data_len, -7);
      EXPECT_STRNE(chunk_answer_check_text(r.check), "ok");
    }
  }
}

TEST(ChunkAnswer, frame_bytes_as_the_bridge_delivers_them) {
  // Queue 12 data: 1, type 0xB028, 0, then the payload: status, offset, total,
  // sequence, count, data.
  const uint8_t frame[] = {0x01, 0x28, 0xB0, 0x00, 0x94, 0x01, 0,    0, 0x00, 0x10, 0,   0,   0x00, 0x20,
                           0,    0,    0x07, 0,    0,    0,    0x03, 0, 0,    0,    'a', 'b', 'c'};
  chunk_answer_t a{};
  ASSERT_EQ(chunk_answer_parse(frame, sizeof frame, &a), CHUNK_ANSWER_OK);
  EXPECT_EQ(a.status, 404u);
  EXPECT_EQ(a.offset, 0x1000u);
  EXPECT_EQ(a.sequence, 7u);
  EXPECT_EQ(a.data_len, 3);
}

}  // namespace
