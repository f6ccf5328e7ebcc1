// One bus channel: an MQTT client with its own network thread and broker session.
// The thread connects, retries a broker that is away with a growing pause (never
// giving up), subscribes the channel's filters on every connection, and hands each
// message received to the channel's deliver function. The client runs in
// libmosquitto's unthreaded mode with a poll loop of its own, one caller at a time:
// a send from another thread publishes itself while the thread waits, and is
// otherwise copied into the channel's ring, the thread woken once per batch to
// publish what the ring holds; what the broker sent is read in one pass. libmosquitto keeps unacknowledged messages across
// reconnects; a bound on the bytes and count of the sends not yet acknowledged
// (IOT_MSGQ_PENDING_BYTES, IOT_MSGQ_PENDING_MESSAGES, the ring's included) keeps
// memory in check, and a send that finds it full waits for the broker's
// acknowledgements while the broker is connected.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <pthread.h>

#include "bus_topic.h"
#include "bus_url.h"

struct mosquitto;
struct bus_channel_t;

// Called on the channel's thread for a message on a well-formed bus topic.
using bus_deliver_fn = void (*)(bus_channel_t *ch, const bus_topic_t &topic, const unsigned char *payload, int length);

inline constexpr int BUS_FILTERS_MAX = 2;
// Slots of the pending sends' sizes, by message id.
inline constexpr int BUS_MID_SLOTS = 8192;
// Sends from other threads waiting for the channel's thread: a few dozen reports,
// and at least two of the largest sends.
inline constexpr uint32_t BUS_RING_BYTES = 32 * 1024;

struct bus_channel_t {
  const char *name;  // "text" or "record", for log lines
  int32_t id = -1;   // own queue id; -1 while closed
  bus_deliver_fn deliver = nullptr;
  char filters[BUS_FILTERS_MAX][BUS_TOPIC_MAX] = {};
  int filterCount = 0;

  bus_url_t url = {};
  mosquitto *mosq = nullptr;
  // A plain thread handle: nothing to destroy at process exit, so a program may
  // exit with its channels running (the thread only touches static storage).
  pthread_t thread = {};
  bool threadRunning = false;
  std::atomic<bool> stop{false};
  std::atomic<bool> ready{false};  // connected and subscriptions acknowledged
  int wakeFd = -1;                 // eventfd: the ring has sends, the socket wants writing, or stop
  // Held by whoever calls the client: the channel's thread, except while it waits,
  // or a sender that found it free.
  std::mutex clientLock;

  // Sends accepted, not yet acknowledged, under flowLock: their count and bytes.
  std::mutex flowLock;
  std::condition_variable room;  // an acknowledgement or the ring's thread freed some
  int pending = 0;
  int64_t pendingBytes = 0;
  int waiters = 0;
  bool stuck = false;       // a wait ran out: later sends drop without waiting
  uint64_t droppedRun = 0;  // drops since the last accepted send
  // Sends from other threads not yet handed to the client, under flowLock: entries
  // between the free-running offsets ringHead (the channel's thread moves it) and
  // ringTail (senders move it). woken: the thread was signalled since it last
  // looked at the ring.
  alignas(8) unsigned char ring[BUS_RING_BYTES];
  uint32_t ringHead = 0;
  uint32_t ringTail = 0;
  bool woken = false;
  // Under clientLock: each published send's bytes by message id (ids of pending
  // sends are consecutive, so at most IOT_MSGQ_PENDING_MESSAGES of them never share
  // a slot).
  uint16_t sizeOfMid[BUS_MID_SLOTS] = {};
  int acked = 0;  // acknowledgements not yet taken off pending
  int64_t ackedBytes = 0;
  int subscribeMid = 0;
  // Network thread only: the pause before the next attempt grows until the
  // broker accepts a connection, and an outage is logged once.
  int retryMs = 0;
  bool outageLogged = false;
};

// Start the channel as client `clientId` of the broker at url; the caller has set
// id, deliver and the filters. 0, or -1 (logged) when the client cannot be made.
int bus_channel_open(bus_channel_t *ch, const bus_url_t &url, const char *clientId);

// Queue one message from the channel's queue to (dest, kind), waiting for room
// as iot_msgq.h says. 0 when queued, -1 (logged) when refused or dropped.
int bus_channel_publish(bus_channel_t *ch, int32_t dest, int32_t kind, const void *payload, int length);

// Give pending sends up to lingerMs to be acknowledged, then disconnect, stop the
// thread and free the client. Safe on a closed channel.
void bus_channel_close(bus_channel_t *ch, int lingerMs);

bool bus_channel_is_open(const bus_channel_t *ch);

// Sends dropped for want of room, all channels, since the process started.
uint64_t bus_channel_dropped();
