// One bus channel: an MQTT client with its own network thread and broker session.
// The thread connects, retries a broker that is away with a growing pause (never
// giving up), subscribes the channel's filters on every connection, and hands each
// message received to the channel's deliver function. Sends from any thread go
// out through libmosquitto's queue, which keeps unacknowledged messages across
// reconnects; a bound on them (IOT_MSGQ_PENDING_MAX) keeps memory in check.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "bus_topic.h"
#include "bus_url.h"

struct mosquitto;
struct bus_channel_t;

// Called on the channel's thread for a message on a well-formed bus topic.
using bus_deliver_fn = void (*)(bus_channel_t *ch, const bus_topic_t &topic, const unsigned char *payload, int length);

inline constexpr int BUS_FILTERS_MAX = 2;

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
  std::atomic<int> pending{0};     // published, not yet acknowledged
  int subscribeMid = 0;
  // Network thread only: the pause before the next attempt grows until the
  // broker accepts a connection, and an outage is logged once.
  int retryMs = 0;
  bool outageLogged = false;
};

// Start the channel as client `clientId` of the broker at url; the caller has set
// id, deliver and the filters. 0, or -1 (logged) when the client cannot be made.
int bus_channel_open(bus_channel_t *ch, const bus_url_t &url, const char *clientId);

// Queue one message from the channel's queue to (dest, kind). 0 when queued,
// -1 (logged) when refused.
int bus_channel_publish(bus_channel_t *ch, int32_t dest, int32_t kind, const void *payload, int length);

// Give pending sends up to lingerMs to be acknowledged, then disconnect, stop the
// thread and free the client. Safe on a closed channel.
void bus_channel_close(bus_channel_t *ch, int lingerMs);

bool bus_channel_is_open(const bus_channel_t *ch);
