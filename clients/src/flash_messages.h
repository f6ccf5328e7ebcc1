// upflash's messages: the firmware update request it sends, and the status
// and progress messages of type 03 that the daemon sends to every client.
// Pure functions, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>

#include <uplink/protocol.h>

// The request: 03, version byte, attempts byte, path text, 0.
constexpr size_t kFlashRequestSize = 256;
static_assert(kFlashRequestSize == uplink::kMessageMax);
constexpr size_t kFlashRequestHead = 3;
// Longest image path that fits the request with its terminating 0.
constexpr size_t kFlashPathMax = kFlashRequestSize - kFlashRequestHead - 1;

// What the client does after a status line.
enum class FlashNext : uint8_t {
  Wait,       // keep waiting for the daemon
  Finish,     // the update is over
  CountDown,  // one attempt failed: count it, finish after the last
};

struct FlashStatus_t {
  uint8_t status;
  const char *line;  // printed followed by a newline
  bool setsResult;
  int32_t result;
  FlashNext next;
};

// The row for a status byte, or nullptr for a status the client ignores.
const FlashStatus_t *findFlashStatus(uint8_t status);

// Builds the request into request (kFlashRequestSize bytes) from the low
// bytes of version and retry and the image path. Returns the number of bytes
// to send (4 + path length), or 0 when the path is longer than kFlashPathMax.
size_t buildFlashRequest(uint8_t *request, int32_t version, int32_t retry, const char *otaPath);

// Room for "100.00 % ...\r\n" with any float the division can give.
constexpr size_t kProgressLineSize = 64;

// Decodes a 9-byte progress message (offset and total, little-endian) and
// writes "%.2f %% ...\r\n" with offset * 100 / total in single precision into
// line (kProgressLineSize bytes); returns the line's length. A total of 0
// (an empty image) shows 100.00.
size_t formatProgress(char *line, const uint8_t *message);
