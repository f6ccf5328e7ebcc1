// wire: coprocsim's bytes on the link, without a device or a network, so they are
// tested and fuzzed alone. Frames are built and checked by cobridge's own codec
// (sdio_frame.h); here is what the co-processor's side adds: frames longer than
// the hub may send, cutting the hub's byte stream into frames, and the download
// request and answer layouts.
//
// Request (frame payload): 0-3 zero, 4-7 zero, 8-11 offset, 12-15 sequence number,
// 16-17 kind, 18-19 length, 20-21 URL length with its zero, 22- the URL.
// Answer (frame payload): 0-3 status, 4-7 offset, 8-11 total length of the
// resource (0 unknown), 12-15 sequence number, 16-19 data count, 20- the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace coprocsim {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t REQUEST_HEADER = 22;
inline constexpr size_t ANSWER_HEADER = 20;

// Builds one frame of up to 2550 payload bytes (what the hub reads). false when
// the codec refuses it (empty, too long).
bool frameEncode(uint16_t type, const uint8_t *payload, size_t length, Bytes *frame);

struct CutStats {
  uint64_t frames = 0;   // good frames handed on
  uint64_t bad = 0;      // headers or frames that failed their checks
  uint64_t skipped = 0;  // bytes before a start byte
};

// Gets each good frame's type and payload; valid during the call only.
using FrameSink = void (*)(void *ctx, uint16_t type, const uint8_t *payload, size_t length);

// Cuts the frames out of n bytes of the hub's stream, resynchronising on the next
// start byte after anything that is no frame (a frame longer than the hub builds,
// 2048 bytes, is none). Returns the bytes consumed; the rest (the start of a
// frame not yet whole) waits for more.
size_t frameCut(const uint8_t *in, size_t n, FrameSink sink, void *ctx, CutStats *stats);

enum RequestCheck : int {
  REQUEST_OK,
  REQUEST_TOO_SHORT,  // no room for the header: nothing to answer to
  REQUEST_BAD_URL,    // the URL's length or zero does not fit the request
};

struct DownloadRequest {
  uint32_t offset = 0, seq = 0;
  uint16_t kind = 0, length = 0, urlLength = 0;
  const char *url = nullptr;  // into the payload, zero-terminated when REQUEST_OK
};

RequestCheck parseRequest(const uint8_t *payload, size_t length, DownloadRequest *out);

// The answer's payload: header and count data bytes.
void buildAnswer(uint32_t status, uint32_t offset, uint32_t total, uint32_t seq, const uint8_t *data, size_t count,
                 Bytes *out);

}  // namespace coprocsim
