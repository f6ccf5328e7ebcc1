// Fuzz entry for what the co-processor sends up: the input is the byte stream on
// the device. It goes through the link's frame reader (header search, body read)
// on a pipe, every frame read is checked and routed as the receive thread does,
// and short inputs also make one encode/decode round trip.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sys/ioctl.h>
#include <unistd.h>

#include "bridge.h"
#include "esp_hosted_driver.h"
#include "sdio_frame.h"
#include "sdio_serial.h"

namespace {

// Beyond a pipe's buffer the write would block.
constexpr size_t STREAM_MAX = 60000;

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

int pending(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

void route(const uint8_t *frame, int n) {
  static iot_msgq_record_t record;
  const int count = n - 6;
  switch (bridge_up_route(frame + 6, count, &record)) {
    case BRIDGE_UP_JSON:
      check(record.dest == 9 && record.kind == IOT_MSGQ_KIND_JSON);
      check(record.length >= 1 && record.length <= count - 4 + 1);
      check(record.data[record.length - 1] == '\0');
      check(std::strlen(reinterpret_cast<const char *>(record.data)) == static_cast<size_t>(record.length - 1));
      break;
    case BRIDGE_UP_RAW:
      check(record.dest == 12 && record.kind == IOT_MSGQ_KIND_RAW && record.length == count);
      check(std::memcmp(record.data, frame + 6, static_cast<size_t>(count)) == 0);
      break;
    case BRIDGE_UP_HEARTBEAT:
      check((frame[7] | (frame[8] << 8)) == SDIO_TYPE_HEARTBEAT);
      break;
    case BRIDGE_UP_DROP:
      break;
  }
}

void read_stream(const uint8_t *data, size_t size) {
  int fds[2];
  if (pipe(fds) != 0) {
    return;
  }
  const ssize_t w = write(fds[1], data, size);
  close(fds[1]);
  check(w == static_cast<ssize_t>(size));
  esp_hosted_handle_t handle{fds[0]};
  static uint8_t buf[SDIO_TL_RX_FRAME_MAX + 16];
  // Each round consumes at least one byte or finds the stream at its end.
  for (size_t round = 0; round <= size; ++round) {
    std::memset(buf, 0xCC, sizeof buf);
    const int n = sdio_serial_read(&handle, buf, SDIO_TL_RX_FRAME_MAX, 1);
    for (size_t i = SDIO_TL_RX_FRAME_MAX; i < sizeof buf; ++i) {
      check(buf[i] == 0xCC);  // nothing written past the capacity
    }
    if (n < 0) {
      if (pending(fds[0]) == 0) {
        break;
      }
      continue;
    }
    check(n >= SDIO_TL_HEADER_LEN && n <= SDIO_TL_RX_FRAME_MAX);
    check(sdio_tl_check_header(buf) == 0);
    if (sdio_tl_decode(buf, n) == 0) {
      route(buf, n);
    }
  }
  close(fds[0]);
}

void round_trip(const uint8_t *data, size_t size) {
  if (size < 2 || size > SDIO_TL_TX_PAYLOAD_MAX + 2) {
    return;
  }
  static uint8_t out[SDIO_TL_TX_FRAME_MAX + 16];
  std::memset(out, 0, sizeof out);
  const uint16_t type = static_cast<uint16_t>(data[0] | (data[1] << 8));
  uint16_t total = 0;
  const int length = static_cast<int>(size - 2);
  const int rc = sdio_tl_encode(type, data + 2, length, out, &total);
  if (length == 0) {
    check(rc == -1);
    return;
  }
  check(rc == 0 && total == length + SDIO_TL_HEADER_LEN);
  check(sdio_tl_decode(out, total) == 0 && sdio_tl_check_header(out) == 0);
  check(std::memcmp(out + SDIO_TL_HEADER_LEN, data + 2, static_cast<size_t>(length)) == 0);
  for (size_t i = total; i < sizeof out; ++i) {
    check(out[i] == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  read_stream(data, size < STREAM_MAX ? size : STREAM_MAX);
  round_trip(data, size);
  return 0;
}
