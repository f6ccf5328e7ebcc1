// coprocsim's link bytes: long frames built on cobridge's codec, the hub's stream
// cut into frames, and the download request and answer layouts.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "sdio_frame.h"
#include "wire.h"

using namespace coprocsim;

namespace {

// Spaces may stand between pairs of digits, and a single character left at the end is dropped by
// the loop bound.
Bytes fromHex(const std::string &hex) {
  Bytes b;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return b;
}

// The cast keeps the sum modulo 256: the bytes of JSON_FRAME add up to 767, which is 2 * 256 +
// 255, so 0xFF.
uint8_t byteSum(const Bytes &b) { return static_cast<uint8_t>(std::accumulate(b.begin(), b.end(), 0u)); }

// A JSON frame "{}" and a heartbeat with one zero byte, checksums worked by hand.
const char *JSON_FRAME = "A5 22 00 07 00 58 01 30 B0 00 7B 7D 00";
// The length field 05 00 is four more than the one payload byte, and the whole frame is 11 bytes.
const char *HEARTBEAT_FRAME = "A5 22 05 05 00 2F 01 FF FF 00 00";

struct EncodeRow {
  size_t length;
  bool ok;
};

TEST(WireEncode, frames_up_to_what_the_hub_reads_sum_to_ff) {
  // 2038 fills a 2048-byte frame and 2039 is the first payload beyond it; 2068 is a 2048-byte
  // piece with its 20-byte answer header; 2550 and 2551 lie on either side of the upper limit.
  const EncodeRow rows[] = {{1, true},    {3, true},    {2038, true},  {2039, true},
                            {2068, true}, {2550, true}, {2551, false}, {0, false}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.length);
    Bytes payload(row.length);
    // The factor 7 is odd, so the values repeat only after 256 bytes and a slightly shifted
    // payload does not compare equal.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 3);
    Bytes frame;
    ASSERT_EQ(frameEncode(0xB028, payload.data(), payload.size(), &frame), row.ok);
    if (!row.ok) continue;
    ASSERT_EQ(frame.size(), row.length + 10);
    EXPECT_EQ(sdio_tl_length_field(frame.data()), static_cast<int>(row.length + 4));
    EXPECT_EQ(byteSum(frame), 0xFF);
    EXPECT_EQ(sdio_tl_decode(frame.data(), static_cast<int>(frame.size())), 0);
    EXPECT_EQ(frame[7], 0x28);
    EXPECT_EQ(frame[8], 0xB0);
    EXPECT_EQ(Bytes(frame.begin() + 10, frame.end()), payload);
  }
}

struct Seen {
  std::vector<std::pair<uint16_t, Bytes>> frames;
};

void collect(void *ctx, uint16_t type, const uint8_t *p, size_t n) {
  static_cast<Seen *>(ctx)->frames.push_back({type, Bytes(p, p + n)});
}

// skipped counts the bytes passed over in the search for a start byte, not those a rejected header
// takes with it.
struct CutRow {
  const char *name;
  std::string stream;
  size_t frames;
  size_t consumed;
  uint64_t bad, skipped;
};

TEST(WireCut, frames_are_cut_from_the_stream_and_garbage_skipped) {
  const std::string j = JSON_FRAME, h = HEARTBEAT_FRAME;
  const std::string badSum = "A5 22 00 07 00 59 01 30 B0 00 7B 7D 00";
  const std::string tooLong = "A5 22 00 FD 07 00 01 30 B0 00";  // length field 2045: a 2051-byte frame
  // A header the codec turns down loses all ten bytes at once, so skipped stays 0. A wrong
  // checksum or length moves on by one byte, and the other 12 of 13 or 9 of 10 count as skipped.
  // Nine bytes are one short of a header, so none is consumed.
  const CutRow rows[] = {
      {"one frame", j, 1, 13, 0, 0},
      {"two glued", j + " " + h, 2, 24, 0, 0},
      {"stray bytes first", "00 11 22 " + j, 1, 16, 0, 3},
      {"a start byte that starts nothing", "A5 00 00 00 00 00 00 00 00 00 " + j, 1, 23, 1, 0},
      {"bad checksum, then a good frame", badSum + " " + j, 1, 26, 1, 12},
      {"length beyond what the hub builds", tooLong + " " + j, 1, 23, 1, 9},
      {"half a frame waits", j + " A5 22 00 07 00", 1, 13, 0, 0},
      {"nine bytes wait", "A5 22 00 07 00 58 01 30 B0", 0, 0, 0, 0},
      {"nothing but garbage", "01 02 03 04", 0, 4, 0, 4},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    Bytes in = fromHex(row.stream);
    Seen seen;
    CutStats st;
    EXPECT_EQ(frameCut(in.data(), in.size(), collect, &seen, &st), row.consumed);
    EXPECT_EQ(seen.frames.size(), row.frames);
    EXPECT_EQ(st.frames, row.frames);
    EXPECT_EQ(st.bad, row.bad);
    EXPECT_EQ(st.skipped, row.skipped);
    for (const auto &f : seen.frames) {
      const Bytes want = f.first == 0xB030 ? fromHex("7B 7D 00") : fromHex("00");
      EXPECT_EQ(f.second, want) << "type " << f.first;
    }
  }
}

// urlLength is written as given, whatever the size of urlBytes, so that a row can make the two
// disagree.
Bytes request(uint16_t urlLength, const std::string &urlBytes) {
  Bytes r = fromHex("00 00 00 00 00 00 00 00 00 10 00 00 07 00 00 00 02 00 00 08");
  r.push_back(static_cast<uint8_t>(urlLength));
  r.push_back(static_cast<uint8_t>(urlLength >> 8));
  r.insert(r.end(), urlBytes.begin(), urlBytes.end());
  return r;
}

TEST(WireRequest, fields_are_read_and_the_url_must_fit) {
  // The explicit count keeps the closing zero: ten characters and the zero make 11, and the
  // request 22 + 11 = 33 bytes.
  const std::string url("http://h/p\0", 11);
  // Length 12 would end at 34 in a 33-byte request, and length 10 ends on the p instead of the
  // zero.
  struct Row {
    const char *name;
    Bytes req;
    RequestCheck want;
  } rows[] = {
      {"well formed", request(11, url), REQUEST_OK},
      {"header only", Bytes(22, 0), REQUEST_BAD_URL},
      {"one byte short of a header", Bytes(21, 0), REQUEST_TOO_SHORT},
      {"length past the end", request(12, url), REQUEST_BAD_URL},
      {"length without the zero", request(10, url), REQUEST_BAD_URL},
      {"zero inside", request(11, std::string("http:\0/h/p\0", 11)), REQUEST_BAD_URL},
      {"length 1: no URL", request(1, std::string("\0", 1)), REQUEST_BAD_URL},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    DownloadRequest r;
    EXPECT_EQ(parseRequest(row.req.data(), row.req.size(), &r), row.want);
    if (row.want == REQUEST_OK) {
      EXPECT_EQ(r.offset, 0x1000u);
      EXPECT_EQ(r.seq, 7u);
      EXPECT_EQ(r.kind, 2u);
      EXPECT_EQ(r.length, 2048u);
      EXPECT_STREQ(r.url, "http://h/p");
    }
  }
}

TEST(WireAnswer, layout_is_status_offset_total_seq_count_data) {
  const uint8_t data[] = {0xDE, 0xAD};
  Bytes a;
  buildAnswer(0, 0x1000, 0x12345, 7, data, sizeof data, &a);
  EXPECT_EQ(a, fromHex("00 00 00 00 00 10 00 00 45 23 01 00 07 00 00 00 02 00 00 00 DE AD"));
  // Reusing a shows that the earlier 22 bytes are replaced. Status 416 is 0x1A0, so it starts A0
  // 01.
  buildAnswer(416, 0x5000, 0, 8, nullptr, 0, &a);
  EXPECT_EQ(a, fromHex("A0 01 00 00 00 50 00 00 00 00 00 00 08 00 00 00 00 00 00 00"));
}

}  // namespace
