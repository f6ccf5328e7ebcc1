#include "sdio_serial.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hub_time_scale.h"
#include "morbex_log.h"
#include "sdio_frame.h"

sdio_serial_config_t sdio_serial_config;
const char *const transport = "/dev/esps0";

namespace {

// The platform's bring-up of the SDIO device, run in this order, each to completion.
// The device node is removed first, so it exists afterwards only if the scripts
// made it again.
struct bring_up_step_t {
  const char *command;
  // Wait after the command in hub time; 0 goes straight on to the next step.
  int pause_ms;
};
constexpr auto BRING_UP = std::to_array<bring_up_step_t>({
    {"rm -rf /dev/esps0", 0},
    {"tf_card.sh uninstall", 200},
    {"tf_card.sh", 200},
    {"debug_esp32.sh", 200},
});
static_assert(BRING_UP.size() == 4, "remove, uninstall, install, start");

constexpr int RESET_SETTLE_MS = 1000;    // lets a send or read past its state check finish
constexpr int RX_IDLE_MS = 500;          // receive thread while the link is not up
constexpr int RX_ERROR_PAUSE_MS = 1000;  // after a failed frame read

esp_hosted_handle_t *bring_up() {
  for (const bring_up_step_t &step : BRING_UP) {
    // system returns -1 when no child could be started, which is why the status is decoded only
    // when it is above 0.
    const int rc = std::system(step.command);
    if (rc != 0) {
      // The open below decides; the status only helps the reader of the log.
      if (rc > 0 && WIFEXITED(rc)) {
        morbex_print(6, "bring-up: \"%s\" exited with %d", step.command, WEXITSTATUS(rc));
      } else {
        morbex_print(6, "bring-up: \"%s\" did not run to its end (status %d)", step.command, rc);
      }
    }
    if (step.pause_ms > 0) {
      hub_sleep_ms(step.pause_ms);
    }
  }
  return esp_hosted_driver_open(transport);
}

// The state is stored last: a thread that sees UP then loads the new descriptor, not -1 or the
// previous number.
void link_opened(esp_hosted_handle_t *handle) {
  sdio_serial_config.handle = handle;
  sdio_serial_config.fd.store(handle->fd);
  sdio_serial_config.state.store(SDIO_SERIAL_STATE_UP);
  morbex_print(6, "link up on %s", transport);
}

// The device is closed for the bring-up (its driver is unloaded), but its number
// stays the link's, pointed at /dev/null: a read or write that outlasts the settle
// then ends on /dev/null, never on a file another thread opened meanwhile (the bus
// library's reconnecting socket, for one). 0, or -1 when /dev/null cannot be had.
int park_on_null(int fd) {
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) {
    return -1;
  }
  const int rc = dup3(null, fd, O_CLOEXEC);
  close(null);
  return rc < 0 ? -1 : 0;
}

// The reopened device takes the parked number back; its own number is released.
// The handle of the link, or the new one as it is when that fails.
esp_hosted_handle_t *adopt(esp_hosted_handle_t *parked, esp_hosted_handle_t *opened) {
  if (parked == nullptr) {
    return opened;
  }
  if (dup3(opened->fd, parked->fd, O_CLOEXEC) < 0) {
    morbex_print(1, "\n%s---%d--- %s not moved onto descriptor %d: %s; descriptor %d stays on /dev/null", __func__,
                 __LINE__, transport, parked->fd, std::strerror(errno), parked->fd);
    std::free(parked);
    return opened;
  }
  esp_hosted_driver_close(&opened);
  return parked;
}

int monotonic_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int>(ts.tv_sec);
}

int send_frame(uint16_t type, const uint8_t *data, int length) {
  if (sdio_serial_config.state.load() != SDIO_SERIAL_STATE_UP) {
    return SDIO_SEND_NOT_UP;
  }
  uint8_t frame[SDIO_TL_TX_FRAME_MAX] = {};
  uint16_t total = 0;
  if (sdio_tl_encode(type, data, length, frame, &total) != 0) {
    // The caller logs it, with what the message was.
    return SDIO_SEND_REFUSED;
  }
  const esp_hosted_handle_t device{sdio_serial_config.fd.load()};
  sdio_serial_config.write_since.store(monotonic_s() + 1);
  const int written = esp_hosted_driver_write(&device, frame, total);
  sdio_serial_config.write_since.store(0);
  if (written != 0) {
    sdio_serial_config.state.store(SDIO_SERIAL_STATE_DOWN);
    morbex_print(1, "\n%s---%d--- write to %s failed, link down until the watchdog rebuilds it", __func__, __LINE__,
                 transport);
    return SDIO_SEND_FAILED;
  }
  return 0;
}

}  // namespace

int sdio_serial_init(sdio_frame_cb callback) {
  esp_hosted_handle_t *handle = bring_up();
  if (handle == nullptr) {
    std::printf("fail to open uart\n");
    std::fflush(stdout);
    return -1;
  }
  // Set before the thread is created, so the thread cannot find it null.
  sdio_serial_config.callback = callback;
  // The thread outlives resets and idles while the link is down, so a later init reuses it.
  if (!sdio_serial_config.rx_started) {
    const int rc = pthread_create(&sdio_serial_config.rx_thread, nullptr, sdio_serial_rx_task, nullptr);
    if (rc != 0) {
      morbex_print(1, "\n%s---%d--- receive thread not started: %s", __func__, __LINE__, std::strerror(rc));
      // The handle has not been published yet, so it is released here and the state stays as it
      // was.
      esp_hosted_driver_close(&handle);
      return -1;
    }
    sdio_serial_config.rx_started = true;
  }
  link_opened(handle);
  return 0;
}

int sdio_serial_reset() { return sdio_serial_reset_with(bring_up); }

int sdio_serial_reset_with(sdio_bring_up_fn bring) {
  sdio_serial_config.state.store(SDIO_SERIAL_STATE_DOWN);
  morbex_print(6, "link reset: rebuilding %s", transport);
  hub_sleep_ms(RESET_SETTLE_MS);
  esp_hosted_handle_t *&kept = sdio_serial_config.handle;
  if (kept != nullptr && park_on_null(kept->fd) != 0) {
    // Without /dev/null the number is freed after all: the old way, logged.
    morbex_print(1, "\n%s---%d--- /dev/null not opened (%s): descriptor %d closed", __func__, __LINE__,
                 std::strerror(errno), kept->fd);
    sdio_serial_config.fd.store(-1);
    esp_hosted_driver_close(&kept);
  }
  esp_hosted_handle_t *handle = bring();
  if (handle == nullptr) {
    morbex_print(1, "\n%s---%d--- %s did not open again, retrying on the next tick", __func__, __LINE__, transport);
    return -1;
  }
  link_opened(adopt(kept, handle));
  return 0;
}

int sdio_serial_send(const char *text) {
  if (text == nullptr) {
    return SDIO_SEND_REFUSED;
  }
  // strnlen: a text too long for a frame is refused without reading all of it.
  const size_t len = strnlen(text, SDIO_TL_TX_PAYLOAD_MAX);
  // The NUL is sent too: "{}" gives 3 bytes. A text of 2037 characters just fits with 2038; from
  // 2038 characters on the length becomes 2039, which the encoder refuses.
  const int length = len < SDIO_TL_TX_PAYLOAD_MAX ? static_cast<int>(len) + 1 : SDIO_TL_TX_PAYLOAD_MAX + 1;
  return send_frame(SDIO_TYPE_JSON, reinterpret_cast<const uint8_t *>(text), length);
}

int sdio_serial_send_ascii(uint16_t type, const uint8_t *data, int length) { return send_frame(type, data, length); }

int sdio_serial_read(const esp_hosted_handle_t *handle, uint8_t *buf, int capacity, int timeout) {
  if (handle == nullptr || handle->fd < 0 || buf == nullptr || capacity <= 0 || timeout <= 0) {
    return -1;
  }
  if (capacity < SDIO_TL_HEADER_LEN || sdio_tl_read_header(handle->fd, buf, timeout) != 0) {
    return -1;
  }
  const int field = sdio_tl_length_field(buf);
  // A field of 54 means 50 payload bytes and a frame of 60. A field below 4 makes this negative
  // and is refused below.
  const int body = field - SDIO_TL_LENGTH_EXTRA;
  // Refused: the body stays in the device for the next header search to skip.
  if (body < 0 || body > capacity - SDIO_TL_HEADER_LEN) {
    return -1;
  }
  // A frame without payload is complete with its header: field 4 plus 6 gives the same 10.
  if (body == 0) {
    return SDIO_TL_HEADER_LEN;
  }
  if (sdio_tl_read_body(handle->fd, buf + SDIO_TL_HEADER_LEN, body, timeout) != 0) {
    return -1;
  }
  return field + SDIO_TL_LENGTH_OFFSET;
}

void *sdio_serial_rx_task(void *) {
  // Static keeps the buffer off the thread's stack; this relies on there being one receive thread.
  static uint8_t frame[SDIO_TL_RX_FRAME_MAX];
  for (;;) {
    while (sdio_serial_config.state.load() != SDIO_SERIAL_STATE_UP) {
      hub_sleep_ms(RX_IDLE_MS);
    }
    std::memset(frame, 0, sizeof frame);
    const esp_hosted_handle_t device{sdio_serial_config.fd.load()};
    const int n = sdio_serial_read(&device, frame, sizeof frame, SDIO_RX_TIMEOUT_S);
    if (n < 0) {
      morbex_print(1, "\nread error \n");
      // Keeps a device that fails at once from spinning the loop and flooding the log. A silent
      // link also comes through here, after four header reads of 3 s each.
      hub_sleep_ms(RX_ERROR_PAUSE_MS);
      continue;
    }
    if (sdio_tl_decode(frame, n) != 0) {
      morbex_print(4, "frame of %d bytes failed its check, dropped", n);
      // No pause here: the bytes have been consumed, so the next read can start at once.
      continue;
    }
    // Runs on this thread, so a slow callback delays the next read. For a frame of 60 bytes it
    // gets 54, starting at the constant byte 6.
    sdio_serial_config.callback(frame + SDIO_TL_LENGTH_OFFSET, n - SDIO_TL_LENGTH_OFFSET);
  }
  return nullptr;
}

bool sdio_serial_write_stuck(int seconds) {
  const int since = sdio_serial_config.write_since.load();
  return since != 0 && monotonic_s() + 1 - since > seconds;
}
