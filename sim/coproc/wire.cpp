/*
 * Converts between payloads and link frames, and between request or answer fields and their
 * little-endian bytes. Upwards, buildAnswer lays out a payload and frameEncode wraps it;
 * downwards, frameCut hands payloads to a sink, which can pass them to parseRequest. Nothing is
 * kept between calls: the caller holds the unconsumed bytes and the counters, which frameCut only
 * adds to.
 */
#include "wire.h"

#include <cstring>

#include "sdio_frame.h"

namespace coprocsim {

namespace {

// The top byte is widened before its shift, as 0x80 or more would otherwise reach the sign bit of
// an int.
uint32_t get32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

constexpr size_t UP_PAYLOAD_MAX = SDIO_TL_RX_FRAME_MAX - SDIO_TL_HEADER_LEN;

}  // namespace

bool frameEncode(uint16_t type, const uint8_t *payload, size_t length, Bytes *frame) {
  if (length > UP_PAYLOAD_MAX) {
    return false;
  }
  // The co-processor's frames may be longer than the hub's own (a 2048-byte piece
  // with its 20-byte answer header), up to what the hub reads.
  frame->assign(length + SDIO_TL_HEADER_LEN, 0);
  uint16_t total = 0;
  if (sdio_tl_encode_max(type, payload, static_cast<int>(length), frame->data(), &total,
                         static_cast<int>(UP_PAYLOAD_MAX)) != 0) {
    return false;
  }
  frame->resize(total);
  // The frame must also pass the decoder. After false its contents mean nothing.
  return sdio_tl_decode(frame->data(), total) == 0;
}

size_t frameCut(const uint8_t *in, size_t n, FrameSink sink, void *ctx, CutStats *stats) {
  size_t p = 0;
  while (true) {
    const void *start = p < n ? memchr(in + p, SDIO_TL_START, n - p) : nullptr;
    const size_t at = start != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(start) - in) : n;
    stats->skipped += at - p;
    p = at;
    if (n - p < static_cast<size_t>(SDIO_TL_HEADER_LEN)) {
      return p;
    }
    const int r = sdio_tl_check_header(in + p);
    if (r != 0) {
      // A negative verdict drops a whole header, which the test above has shown to be there; a
      // positive one is the distance to move.
      p += r < 0 ? static_cast<size_t>(SDIO_TL_HEADER_LEN) : static_cast<size_t>(r);
      ++stats->bad;
      continue;
    }
    const int field = sdio_tl_length_field(in + p);
    const int total = field + SDIO_TL_LENGTH_OFFSET;
    // Tested before waiting for the rest, so that a false length cannot hold up the stream.
    if (field < SDIO_TL_LENGTH_EXTRA || total > SDIO_TL_TX_FRAME_MAX) {
      ++p;
      ++stats->bad;
      continue;
    }
    if (n - p < static_cast<size_t>(total)) {
      return p;
    }
    if (sdio_tl_decode(in + p, total) != 0) {
      // The length may itself be wrong and a good frame may begin inside this one, so only the
      // start byte is given up.
      ++p;
      ++stats->bad;
      continue;
    }
    ++stats->frames;
    const uint16_t type = static_cast<uint16_t>(in[p + 7] | in[p + 8] << 8);
    sink(ctx, type, in + p + SDIO_TL_HEADER_LEN, static_cast<size_t>(total - SDIO_TL_HEADER_LEN));
    p += static_cast<size_t>(total);
  }
}

RequestCheck parseRequest(const uint8_t *req, size_t length, DownloadRequest *out) {
  if (length < REQUEST_HEADER) {
    return REQUEST_TOO_SHORT;
  }
  out->offset = get32(req + 8);
  out->seq = get32(req + 12);
  out->kind = get16(req + 16);
  out->length = get16(req + 18);
  out->urlLength = get16(req + 20);
  out->url = reinterpret_cast<const char *>(req + REQUEST_HEADER);
  // The URL ends with its zero where its length says, inside the request, and
  // holds no zero before it.
  const size_t u = out->urlLength;
  // The order matters: u > 1 keeps u - 1 from wrapping, and the fit is proved before the last byte
  // is read. The fields above stay filled for a bad URL, so an answer can still carry them.
  const bool fits = u > 1 && REQUEST_HEADER + u <= length && req[REQUEST_HEADER + u - 1] == 0 &&
                    memchr(req + REQUEST_HEADER, 0, u - 1) == nullptr;
  return fits ? REQUEST_OK : REQUEST_BAD_URL;
}

void buildAnswer(uint32_t status, uint32_t offset, uint32_t total, uint32_t seq, const uint8_t *data, size_t count,
                 Bytes *out) {
  out->assign(ANSWER_HEADER + count, 0);
  put32(out->data(), status);
  put32(out->data() + 4, offset);
  put32(out->data() + 8, total);
  put32(out->data() + 12, seq);
  put32(out->data() + 16, static_cast<uint32_t>(count));
  // data may be null when count is 0.
  if (count > 0) {
    memcpy(out->data() + ANSWER_HEADER, data, count);
  }
}

}  // namespace coprocsim
