// The co-processor channel's exchange with a peer that answers at once: the answer to
// a request can reach the queue-12 callback before the send of the request has
// returned (the bus thread runs beside the download thread). The bus send is played
// by this file, which answers from inside the send.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "chunk_channel.h"
#include "chunk_record.h"
#include "iot_msgq.h"

namespace {

int sends = 0;
std::string resource;  // what the co-processor fetches for the hub

}  // namespace

// The bus send of the download request: the answer is delivered before it returns.
int iot_original_msgq_send_hex(const void *bytes, int count) {
  ++sends;
  const auto *req = static_cast<const uint8_t *>(bytes);
  if (count < CHUNK_HEADER_LEN) return -1;
  const uint32_t offset = chunk_get_le32(req + 12);
  const uint32_t seq = chunk_get_le32(req + 16);
  const uint16_t length = chunk_get_le16(req + 22);
  const std::string data = offset < resource.size() ? resource.substr(offset, length) : std::string();
  iot_msgq_record_t rec{};
  rec.kind = 1;
  rec.data[0] = 1;
  chunk_put_le16(rec.data + 1, CHUNK_MSG_TYPE);
  chunk_put_le32(rec.data + CHUNK_STATUS_OFFSET, 0);
  chunk_put_le32(rec.data + CHUNK_ASKED_OFFSET, offset);
  chunk_put_le32(rec.data + 12, static_cast<uint32_t>(resource.size()));
  chunk_put_le32(rec.data + CHUNK_SEQ_OFFSET, seq);
  chunk_put_le32(rec.data + 20, static_cast<uint32_t>(data.size()));
  std::memcpy(rec.data + CHUNK_ANSWER_HEAD, data.data(), data.size());
  rec.length = static_cast<int32_t>(CHUNK_ANSWER_HEAD + data.size());
  ota_chunk_recv_cb(&rec);
  return 0;
}

namespace {

TEST(ChunkChannel, answer_that_arrives_before_the_send_returns_is_taken) {
  ASSERT_EQ(ota_chunk_init(), 0);
  ASSERT_EQ(ota_chunk_reset(), 0);
  resource = "0123456789abcdefghijklmnopqrstuvwxyz";
  const struct {
    uint32_t offset;
    uint16_t length;
    int kind;
  } rows[] = {{0, 10, 0}, {10, 10, 1}, {20, 16, 2}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.offset);
    sends = 0;
    std::vector<unsigned char> dest(r.length, 0xEE);
    EXPECT_EQ(ota_http_fetch_cb("http://cloud/p.pkg", dest.data(), r.offset, 0, r.length, r.kind), r.length);
    EXPECT_EQ(std::string(dest.begin(), dest.end()), resource.substr(r.offset, r.length));
    EXPECT_EQ(sends, 1) << "one request per piece: the answer was not lost";
  }
}

}  // namespace
