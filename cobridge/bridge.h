// The bridge between the message bus and the co-processor's link.
//
// Down (bus callback thread, msgq_recv_cb): JSON texts for the co-processor arrive
// on record queue 11 as kind-0 records and go down as JSON frames, the two list
// replies paged; raw records (the update manager's download requests) go down as
// frames of the type in their bytes 1 and 2.
// Up (receive thread, sdio_recv_cb): JSON with a "method" goes to queue 9, heartbeats
// nowhere, any other type as raw bytes to queue 12. Every good frame tells the
// watchdog the co-processor is alive.
// Main thread: the watchdog (bridge_watchdog_tick every 3 s of hub time) brings the
// link up, sends the version request after every bring-up and rebuilds a link that
// stayed silent for eleven ticks.
//
// The decisions are pure functions (bridge_up_route, bridge_down_json,
// bridge_down_raw, bridge_watchdog_tick over an ops table) so they are tested and
// fuzzed without a device or a bus.
#pragma once

#include <atomic>
#include <cstdint>

#include "iot_msgq.h"

inline constexpr int BRIDGE_QUEUE_SELF = 11;    // cobridge's record queue
inline constexpr int BRIDGE_QUEUE_JSON_UP = 9;  // JSON from the co-processor
inline constexpr int BRIDGE_QUEUE_RAW_UP = 12;  // raw data from the co-processor
inline constexpr int BRIDGE_TICK_MS = 3000;     // watchdog period, hub time
inline constexpr int BRIDGE_SILENT_TICKS = 10;  // a count above this rebuilds the link
inline constexpr int BRIDGE_METHOD_DOWN_MAX = 32;
inline constexpr int BRIDGE_METHOD_UP_MAX = 60;
inline constexpr int BRIDGE_RAW_HEAD = 4;  // 1, type (2 bytes), 0 before a raw payload
// "code" of the error acknowledgement for a text the link did not take: the services'
// code for any other failure.
inline constexpr int BRIDGE_NOT_SENT_CODE = -59999999;
// Bytes of a dropped text shown in its log line.
inline constexpr int BRIDGE_LOG_TEXT_MAX = 80;

inline constexpr const char *BRIDGE_VERSION = HUB_COBRIDGE_VERSION;  // cmake/versions.cmake

// Watchdog ticks since the last good frame; written by the receive and main threads.
extern std::atomic<int32_t> heartbeat_lost;

// Where a frame going up goes.
enum bridge_up_route_t {
  BRIDGE_UP_DROP,       // bad JSON, JSON without "method", or too short to carry a type
  BRIDGE_UP_HEARTBEAT,  // 0xFFFF: no queue
  BRIDGE_UP_JSON,       // record->data holds the text and its NUL, to queue 9
  BRIDGE_UP_RAW,        // record->data holds the bytes, to queue 12
};

// Routes the frame bytes from offset 6 on (count of them) and fills record for the
// bus (untouched for a drop or a heartbeat). A JSON text ends at the payload's end
// when it has no NUL of its own; nothing is read past count. The index of a list
// request is remembered (sdio_msg_method_check).
bridge_up_route_t bridge_up_route(const uint8_t *bytes, int count, iot_msgq_record_t *record);

// A JSON text on its way down: the received one, or the paged tree printed.
struct bridge_down_text_t {
  const char *text;  // what to send; points into the record or at printed
  char *printed;     // owned, released by bridge_down_release
};

// A text from the co-processor that does not parse, or has no "method", is logged
// (level 1, its first BRIDGE_LOG_TEXT_MAX bytes, unprintable ones as '.') and dropped.

// Prepares a kind-0 record's text for the link. 0, or -1 when it does not parse
// ("json parse fail" logged) or has no NUL within its length (logged).
int bridge_down_json(const iot_msgq_record_t *record, bridge_down_text_t *out);
void bridge_down_release(bridge_down_text_t *out);

// The error acknowledgement for a text the link did not take, so that its sender
// hears of it: {"method", "code": BRIDGE_NOT_SENT_CODE, "traceId" (when not empty),
// "result": {}}, filled into ack as a record for queue 9. 0, or -1 when the text has
// no method to answer (nothing to send).
int bridge_not_sent_ack(const char *text, iot_msgq_record_t *ack);

// A kind-1 record on its way down: frame type from bytes 1 and 2, payload from
// byte 4. 0, or -1 (logged) when the record holds no payload (4 bytes or fewer).
int bridge_down_raw(const iot_msgq_record_t *record, uint16_t *type, const uint8_t **payload, int *length);

// Bus record callback of queue 11 (bus callback thread).
void msgq_recv_cb(const iot_msgq_record_t *record);
// Frame callback of the link (receive thread).
void sdio_recv_cb(const uint8_t *bytes, int count);
// Sends the version request to queue 9.
void sdio_version_sync();

// Watchdog state of the main loop.
struct bridge_watchdog_t {
  int init_result = -1;  // last link init
  int reset_result = 0;  // last link reset
  bool version_sent = false;
  bool version_due = true;
};

// What a tick does to the link, so tests can count the calls.
struct bridge_link_ops_t {
  int (*init)();
  int (*reset)();
  void (*version_sync)();
};

// One watchdog tick (after its sleep).
void bridge_watchdog_tick(bridge_watchdog_t *wd, const bridge_link_ops_t *ops);
