// Message bus library: how the bus services talk to each other.
//
// Every member is an MQTT client of one mosquitto broker, found through the
// environment variable HUB_BUS_URL ("unix:PATH" or "mqtt://HOST:PORT", default
// "unix:/run/hub/bus.sock"). A message to queue <dest> of kind <kind> from queue
// <src> travels on topic "hub/q/<dest>/<kind>/<src>", kind "json" (0) or "raw" (1);
// the payload is the record's data (a json text without its NUL).
//
// Two channels per process, each its own MQTT client, network thread and broker
// session ("hub-text-<id>", "hub-rec-<id>"):
//   text channel   iot_msgq_init(id, cb): receives hub/q/<id>/json/+ and the
//                  broadcast hub/q/9/json/+; iot_msgq_send goes to queue 11.
//   record channel iot_original_msgq_init(id, cb): receives hub/q/<id>/+/+ as
//                  rebuilt records; iot_original_msgq_send goes to record.dest.
// A process may join with both (one text queue and one record queue).
//
// Delivery: QoS 1 on persistent sessions, so what is addressed to a queue while
// its member or the broker is away waits in the broker (up to its queue limit)
// and arrives once the member is back, in order per sending channel (a process's
// texts and records are two senders). The broker knows a queue from the first
// time its member joined (then it keeps the session in its store); what is sent
// to a queue that never joined is not kept. At-least-once: a message may arrive
// twice after a connection loss. A broker that is down is retried for ever;
// sends meanwhile are held in the sender (up to IOT_MSGQ_PENDING_BYTES) and leave
// when the connection comes.
//
// Flow control: a send that finds the bound full while the broker is connected
// waits (up to IOT_MSGQ_SEND_WAIT_MS) for the broker to take messages, so a burst
// it takes in milliseconds loses nothing. A send that still finds no room (the
// broker away, or not taking messages for that long) is dropped: -1, counted in
// iot_msgq_dropped(), and logged once per run of drops. While the broker stays
// stuck the later sends do not wait again until it takes one. A send from a
// channel's own callback never waits (the callback's thread is the one that
// hears the broker's acknowledgements).
//
// Callbacks run on the channel's network thread, one at a time per channel. The
// pointer they get is valid during the call only: copy what you keep. A callback
// may send on the bus; it must not call iot_msgq_exit. A program may exit with
// the bus joined; until it is gone its callbacks may still run.
#pragma once

#include <cstdint>

#include "iot_json.h"

// Data bytes of one record; a json text may hold IOT_MSGQ_DATA_MAX - 1 characters.
inline constexpr int IOT_MSGQ_DATA_MAX = 8192;
// What a channel holds sent but not yet acknowledged by the broker: bytes (payload
// and topic) and messages; beyond either a send waits or is dropped (a broker
// away for long must not eat the hub's memory). The message bound is what the
// client's 16-bit message ids keep apart; at a few hundred bytes a message the
// byte bound comes first.
inline constexpr int IOT_MSGQ_PENDING_BYTES = 1024 * 1024;
inline constexpr int IOT_MSGQ_PENDING_MESSAGES = 8191;
// The longest a send waits for room while the broker is connected.
inline constexpr int IOT_MSGQ_SEND_WAIT_MS = 5000;

enum iot_msgq_kind : int32_t {
  IOT_MSGQ_KIND_JSON = 0,  // NUL-terminated text, the NUL counted in length
  IOT_MSGQ_KIND_RAW = 1,   // bytes
};

// Bus record: 32-bit words in native byte order, then the data.
struct iot_msgq_record_t {
  int32_t dest;      // destination queue id
  int32_t src;       // source queue id
  int32_t reserved;  // 0
  int32_t length;    // valid bytes in data
  int32_t kind;      // iot_msgq_kind
  unsigned char data[IOT_MSGQ_DATA_MAX];
};
static_assert(sizeof(iot_msgq_record_t) == 8212, "bus record layout");

// Text callback: one delivered text, NUL-terminated.
typedef void (*iot_msgq_text_cb)(const char *text);
// Record callback: one record addressed to this member's record queue.
typedef void (*iot_msgq_record_cb)(const iot_msgq_record_t *record);

// Join the bus as text queue `id` (0 ... INT32_MAX). Returns at once: the
// connection is made, and retried until it succeeds, by the channel's thread.
// A null callback makes a send-only member that subscribes nothing. 0, or -1
// when the id or HUB_BUS_URL is invalid or the text channel is already joined
// (the joined one stays as it was).
int iot_msgq_init(int id, iot_msgq_text_cb callback);

// Queue a NUL-terminated JSON text for queue 11, from the own text queue (or the
// own record queue when the process has no text queue). 0 when queued; -1 when
// refused (null, longer than IOT_MSGQ_DATA_MAX - 1, not joined) or dropped (no
// room among the pending sends, see flow control above).
int iot_msgq_send(const char *json);

// Join the bus as record queue `id`. As iot_msgq_init.
int iot_original_msgq_init(int id, iot_msgq_record_cb callback);

// Queue a filled record for record->dest. A json record goes out as the text in
// data (up to its NUL within length). 0 when queued; -1 when refused (null, length
// outside 0 ... IOT_MSGQ_DATA_MAX, unknown kind, bad queue id, not joined) or
// dropped (no room among the pending sends). Sent on the record channel, or the text channel when the process
// has no record queue.
int iot_original_msgq_send(const iot_msgq_record_t *record);

// Queue `count` raw bytes for queue 11 as a kind-1 record from the own record
// queue. 0 when accepted, -1 when refused (as iot_original_msgq_send).
int iot_original_msgq_send_hex(const void *bytes, int count);

// Sends dropped for want of room among the pending ones since the process started,
// both channels together.
uint64_t iot_msgq_dropped();

// For tests and tools: wait until every joined channel is connected with its
// subscriptions acknowledged by the broker. 0, or -1 after timeout_ms.
int iot_msgq_wait_joined(int timeout_ms);

// Leave the bus: stop both channels' threads and drop their connections. The
// broker keeps the sessions, so a later init with the same ids resumes them.
// Not from a callback.
void iot_msgq_exit();
