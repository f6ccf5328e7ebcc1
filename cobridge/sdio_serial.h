// The co-processor link: bring-up of the SDIO device by the platform's shell
// commands, reset, frame sends, and the receive thread that hands every good frame
// to the bridge.
//
// Threads: the main thread calls init and reset; the bus callback thread sends; the
// receive thread reads. They share sdio_serial_config without a lock: the state and
// the descriptor are atomic words. Reset marks the link down and waits a second
// before it closes the device, so that a send or read past its state check can
// finish; the other threads only ever use the descriptor, never the handle cell.
// The descriptor number is the link's for good once opened: reset points it at
// /dev/null while the device is closed and moves the reopened device onto it, so a
// read that outlasts that second (one can take 12 s) ends on /dev/null or the
// device, never on a file another thread opened meanwhile.
#pragma once

#include <atomic>
#include <cstdint>

#include <pthread.h>

#include "esp_hosted_driver.h"

enum sdio_serial_state : int {
  SDIO_SERIAL_STATE_START = 0,
  SDIO_SERIAL_STATE_UP = 2,
  SDIO_SERIAL_STATE_DOWN = 3,
};

// Send results besides 0.
inline constexpr int SDIO_SEND_NOT_UP = -1;   // the link is not up; nothing written
inline constexpr int SDIO_SEND_FAILED = -2;   // the device took less than the frame; link marked down
inline constexpr int SDIO_SEND_REFUSED = -3;  // no frame for it (empty, or above 2038 payload bytes); logged

inline constexpr int SDIO_RX_TIMEOUT_S = 3;  // per read of the receive thread

// Frame callback: the frame from offset 6 on (1, type, 0, payload), count bytes
// (the length field's value). Runs on the receive thread; the bytes are valid
// during the call only.
using sdio_frame_cb = void (*)(const uint8_t *bytes, int count);

struct sdio_serial_config_t {
  std::atomic<int> state{SDIO_SERIAL_STATE_START};
  pthread_t rx_thread{};
  bool rx_started = false;
  sdio_frame_cb callback = nullptr;
  esp_hosted_handle_t *handle = nullptr;  // main thread only
  std::atomic<int> fd{-1};                // the open device's descriptor, -1 while closed
  std::atomic<int> write_since{0};        // monotonic second + 1 at which a device write began, 0 when none runs
};

extern sdio_serial_config_t sdio_serial_config;
// The device the bring-up makes.
extern const char *const transport;

// Brings the device up, opens it, starts the receive thread (once per process), and
// marks the link up. 0; or -1 ("fail to open uart" on standard output) with no
// thread started.
int sdio_serial_init(sdio_frame_cb callback);

// Marks the link down, waits 1 s, closes the device (its number kept on /dev/null),
// runs the bring-up again and reopens it on the same number. 0 when the device is
// open and the link up again, else -1 (state 3; the number stays on /dev/null).
int sdio_serial_reset();

// The same with another bring-up (tests: no shell commands); it returns the newly
// opened device or null.
using sdio_bring_up_fn = esp_hosted_handle_t *(*)();
int sdio_serial_reset_with(sdio_bring_up_fn bring);

// One JSON frame: the text and its NUL. 0 or a SDIO_SEND_* result.
int sdio_serial_send(const char *text);

// One frame of the given type and payload. 0 or a SDIO_SEND_* result.
int sdio_serial_send_ascii(uint16_t type, const uint8_t *data, int length);

// Reads one frame from the device into buf. Its total length, or -1 (null or closed
// handle, null buffer, capacity or time-out 0, no header, a length field below 4 or
// above the buffer, a short body).
int sdio_serial_read(const esp_hosted_handle_t *handle, uint8_t *buf, int capacity, int timeout);

// True while a write to the device has been running for more than seconds (a device
// that stopped reading): the main loop then withholds its sign of life.
bool sdio_serial_write_stuck(int seconds);

// The receive thread's body (never returns).
void *sdio_serial_rx_task(void *arg);
