/*
 * Builds frames into a caller's buffer, checks received ones, and pulls headers and bodies from a
 * descriptor in a bounded number of reads. A reader calls sdio_tl_read_header first, takes the
 * body size from its length field, calls sdio_tl_read_body, and passes the whole to
 * sdio_tl_decode. The header search tests three fixed marks only, so a false match inside other
 * data is left for the checksum and length test to reject. The sequence counter is the one piece
 * of state kept between calls.
 */
#include "sdio_frame.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "esp_hosted_driver.h"

namespace {

// Only the bus callback thread encodes; atomic all the same, it costs nothing.
std::atomic<uint8_t> g_seq{0};

uint8_t byte_sum(const uint8_t *bytes, int n) {
  unsigned sum = 0;
  for (int i = 0; i < n; ++i) {
    sum += bytes[i];
  }
  return static_cast<uint8_t>(sum);
}

void report_give_up() {
  std::printf("read header retry %d , return \n", SDIO_TL_RETRY_REPORT);
  std::fflush(stdout);
}

}  // namespace

uint8_t sdio_get_seq_id() { return g_seq.fetch_add(1); }

int sdio_tl_encode(uint16_t type, const uint8_t *payload, int length, uint8_t *out, uint16_t *out_length) {
  // The frame buffer holds 2048 bytes: a longer payload is refused, never cut.
  return sdio_tl_encode_max(type, payload, length, out, out_length, SDIO_TL_TX_PAYLOAD_MAX);
}

int sdio_tl_encode_max(uint16_t type, const uint8_t *payload, int length, uint8_t *out, uint16_t *out_length,
                       int payload_max) {
  if (length <= 0 || payload == nullptr || out == nullptr || out_length == nullptr) {
    return -1;
  }
  // The second bound keeps the total, payload plus 10, within the 16 bits of *out_length whatever
  // payload_max allows.
  if (length > payload_max || length > 0xFFFF - SDIO_TL_HEADER_LEN) {
    return -1;
  }
  // For a 300-byte payload the field is 304 (0x0130), stored as 0x30 then 0x01, and the frame is
  // 310 bytes long.
  const int field = length + SDIO_TL_LENGTH_EXTRA;
  out[0] = SDIO_TL_START;
  out[1] = SDIO_TL_FLAGS;
  out[2] = sdio_get_seq_id();
  out[3] = static_cast<uint8_t>(field & 0xFF);
  out[4] = static_cast<uint8_t>(field >> 8);
  // Must be 0 while the sum is taken, or the checksum would include an old value of itself.
  out[5] = 0;
  out[6] = SDIO_TL_CONST;
  out[7] = static_cast<uint8_t>(type & 0xFF);
  out[8] = static_cast<uint8_t>(type >> 8);
  out[9] = 0;
  std::memcpy(out + SDIO_TL_HEADER_LEN, payload, static_cast<size_t>(length));
  const int total = length + SDIO_TL_HEADER_LEN;
  // The complement of a sum s is 255 - s, so adding it brings the frame to 0xFF: a sum of 0x34
  // gives 0xCB.
  out[5] = static_cast<uint8_t>(~byte_sum(out, total));
  *out_length = static_cast<uint16_t>(total);
  return 0;
}

int sdio_tl_decode(const uint8_t *frame, int n) {
  if (frame == nullptr || n <= 0 || byte_sum(frame, n) != 0xFF || frame[0] != SDIO_TL_START) {
    return -1;
  }
  // A shorter n cannot hold the length field.
  if (n < SDIO_TL_LENGTH_OFFSET || sdio_tl_length_field(frame) + SDIO_TL_LENGTH_OFFSET != n) {
    return -1;
  }
  return 0;
}

int sdio_tl_check_header(const uint8_t *header) {
  if (header[0] == SDIO_TL_START && header[6] == SDIO_TL_CONST && (header[1] & 0x0F) == 2) {
    return 0;
  }
  // Starts at 1 because byte 0 has just failed as a header; a result of at least 1 makes the
  // caller's window move on.
  for (int k = 1; k < SDIO_TL_HEADER_LEN; ++k) {
    if (header[k] == SDIO_TL_START) {
      return k;
    }
  }
  return -1;
}

int sdio_tl_read_header(int fd, uint8_t *buf, int timeout) {
  int held = 0;
  // With three stray bytes ahead of a frame, the first read finds the start at offset 3, seven
  // bytes move to the front, and the second read asks for the missing three.
  for (int tries = 0; tries < SDIO_TL_READ_TRIES; ++tries) {
    const int n = sdio_hal_read(fd, buf + held, SDIO_TL_HEADER_LEN - held, timeout);
    if (n < 0) {
      return -1;
    }
    held += n;  // a time-out adds nothing and still uses up the try
    if (held < SDIO_TL_HEADER_LEN) {
      continue;
    }
    const int k = sdio_tl_check_header(buf);
    if (k == 0) {
      return 0;
    }
    if (k < 0) {
      std::memset(buf, 0, SDIO_TL_HEADER_LEN);
      held = 0;
    } else {
      // Keep what may start a frame; the next read asks for the k bytes freed.
      std::memmove(buf, buf + k, static_cast<size_t>(SDIO_TL_HEADER_LEN - k));
      std::memset(buf + SDIO_TL_HEADER_LEN - k, 0, static_cast<size_t>(k));
      held = SDIO_TL_HEADER_LEN - k;
    }
  }
  report_give_up();
  return -1;
}

int sdio_tl_read_body(int fd, uint8_t *buf, int size, int timeout) {
  if (size == 0) {
    return 0;
  }
  if (size < 0) {
    return -1;
  }
  int held = 0;
  // Short reads add up in buf. A time-out adds 0 yet uses a try, so a stalled body ends after four
  // waits.
  for (int tries = 0; tries < SDIO_TL_READ_TRIES && held < size; ++tries) {
    const int n = sdio_hal_read(fd, buf + held, size - held, timeout);
    if (n < 0) {
      return -1;
    }
    held += n;
  }
  if (held < size) {
    report_give_up();
    return -1;
  }
  return 0;
}
