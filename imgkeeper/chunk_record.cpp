// Download request and answer layouts.
#include "chunk_record.h"

#include <array>
#include <cstring>

namespace {

// Indexed by the enum value, so the order must match chunk_answer_check. A new check needs its
// text at the same position, or its entry is a null pointer.
constexpr std::array<const char *, CHUNK_ANSWER_CHECK_COUNT> kCheckText{
    "ok",
    "shorter than its 24-byte head",
    "more data than the 2112-byte receive buffer",
};
static_assert(kCheckText.size() == CHUNK_ANSWER_CHECK_COUNT);

}  // namespace

// Writes byte by byte, so p needs no alignment and the host's byte order doesn't matter: 0xB028
// becomes 28 B0.
void chunk_put_le16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void chunk_put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

uint16_t chunk_get_le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t chunk_get_le32(const uint8_t *p) {
  // Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would not
  // fit a signed int.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

void chunk_header_fill(chunk_header_t *h, uint32_t value, uint32_t sequence, uint16_t kind, uint16_t length,
                       uint16_t url_size) {
  // Bytes 3 to 11 are not set below and stay zero.
  std::memset(h->bytes, 0, sizeof h->bytes);
  h->bytes[0] = 1;
  chunk_put_le16(h->bytes + 1, CHUNK_MSG_TYPE);
  chunk_put_le32(h->bytes + 12, value);
  chunk_put_le32(h->bytes + 16, sequence);
  chunk_put_le16(h->bytes + 20, kind);
  chunk_put_le16(h->bytes + 22, length);
  chunk_put_le16(h->bytes + 24, url_size);
}

uint32_t chunk_header_sequence(const chunk_header_t *h) { return chunk_get_le32(h->bytes + 16); }
uint16_t chunk_header_length(const chunk_header_t *h) { return chunk_get_le16(h->bytes + 22); }
// Value and sequence are kept. A request built earlier is a copy, so it must be built again to
// carry the new kind.
void chunk_header_set_kind(chunk_header_t *h, uint16_t kind) { chunk_put_le16(h->bytes + 20, kind); }

int chunk_request_build(const chunk_header_t *h, const char *url, uint8_t *out) {
  std::memset(out, 0, CHUNK_REQUEST_MAX);
  if (url == nullptr) {
    return -1;
  }
  // Looks at 486 bytes at most, enough to tell a URL that is too long from one that just fits.
  const size_t n = strnlen(url, CHUNK_URL_MAX + 1);
  if (n > static_cast<size_t>(CHUNK_URL_MAX)) {
    return -1;
  }
  std::memcpy(out, h->bytes, CHUNK_HEADER_LEN);
  // Copies the NUL too. The longest URL fills the buffer exactly: 26 + 485 + 1 = 512.
  std::memcpy(out + CHUNK_HEADER_LEN, url, n + 1);
  return CHUNK_HEADER_LEN + static_cast<int>(n) + 1;
}

const char *chunk_answer_check_text(chunk_answer_check c) {
  // The enum can hold any int, so both ends are checked before indexing.
  return c >= 0 && c < CHUNK_ANSWER_CHECK_COUNT ? kCheckText[static_cast<size_t>(c)] : "?";
}

chunk_answer_check chunk_answer_parse(const uint8_t *data, int32_t length, chunk_answer_t *answer) {
  // Negative lengths end here, so the subtraction below can't overflow. Length 24 passes with no
  // data, 2136 passes with 2112 bytes, and 2137 is too big.
  if (data == nullptr || length < CHUNK_ANSWER_HEAD) {
    return CHUNK_ANSWER_SHORT;
  }
  if (length - CHUNK_ANSWER_HEAD > CHUNK_RECV_MAX) {
    return CHUNK_ANSWER_TOO_BIG;
  }
  answer->status = chunk_get_le32(data + CHUNK_STATUS_OFFSET);
  answer->offset = chunk_get_le32(data + CHUNK_ASKED_OFFSET);
  answer->sequence = chunk_get_le32(data + CHUNK_SEQ_OFFSET);
  // Taken from the record's real length, not from the data count inside the answer, so a wrong
  // count can't stretch the copy.
  answer->data_len = length - CHUNK_ANSWER_HEAD;
  return CHUNK_ANSWER_OK;
}

// The fetch code compares this with the offset in an answer, to tell it from a late one with the
// same sequence number.
uint32_t chunk_header_value(const chunk_header_t *h) { return chunk_get_le32(h->bytes + 12); }
