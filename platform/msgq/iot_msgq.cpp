#include "iot_msgq.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "bus_channel.h"
#include "bus_record.h"
#include "morbex_log.h"

// One MQTT client per channel rather than one per process: each queue keeps its
// own broker session (what waits for queue 12 is not mixed with what waits for
// queue 7), a slow record callback never holds up texts, and each channel's
// callback has a thread of its own, as the services expect.

namespace {

// Queue of the bridge, where replies and reports for the co-processor go.
constexpr int32_t BRIDGE_QUEUE = 11;
// Texts to this queue reach every text member.
constexpr int32_t BROADCAST_QUEUE = 9;
constexpr int EXIT_LINGER_MS = 1000;
constexpr int WAIT_POLL_MS = 5;

struct text_channel_t {
  bus_channel_t bus{"text"};
  iot_msgq_text_cb callback = nullptr;
  char text[IOT_MSGQ_DATA_MAX];  // delivered text and its NUL
};

struct record_channel_t {
  bus_channel_t bus{"record"};
  iot_msgq_record_cb callback = nullptr;
  iot_msgq_record_t record;  // the record being delivered
};

text_channel_t g_text;
record_channel_t g_record;
std::mutex g_joinLock;  // init and exit only; sends never take it

bool fitsRecord(bus_channel_t *ch, const bus_topic_t &topic, int length) {
  int bytes = bus_record_data_bytes(topic.kind, length);
  if (bytes <= IOT_MSGQ_DATA_MAX) {
    return true;
  }
  morbex_print(1, "iot_msgq: %s queue %d dropped %d data bytes from queue %d: at most %d", ch->name, ch->id, bytes,
               topic.src, IOT_MSGQ_DATA_MAX);
  return false;
}

void deliverText(bus_channel_t *ch, const bus_topic_t &topic, const unsigned char *payload, int length) {
  // A send-only member may still hear what an older session subscribed.
  if (!g_text.callback || topic.kind != IOT_MSGQ_KIND_JSON || !fitsRecord(ch, topic, length)) {
    return;
  }
  if (length > 0) {
    std::memcpy(g_text.text, payload, static_cast<size_t>(length));
  }
  g_text.text[length] = '\0';
  g_text.callback(g_text.text);
}

void deliverRecord(bus_channel_t *ch, const bus_topic_t &topic, const unsigned char *payload, int length) {
  if (g_record.callback && fitsRecord(ch, topic, length) &&
      bus_record_from_message(topic, payload, length, &g_record.record) == 0) {
    g_record.callback(&g_record.record);
  }
}

// With g_joinLock held.
bool joinable(const bus_channel_t *ch, int id) {
  if (id < 0) {
    morbex_print(1, "iot_msgq: refused %s queue id %d", ch->name, id);
    return false;
  }
  if (bus_channel_is_open(ch)) {
    morbex_print(1, "iot_msgq: refused %s queue %d: already joined as %d", ch->name, id, ch->id);
    return false;
  }
  return true;
}

// With g_joinLock held, after joinable().
int join(bus_channel_t *ch, int id, bool hasCallback, bool text, bus_deliver_fn deliver) {
  const char *env = std::getenv("HUB_BUS_URL");
  bus_url_t url;
  if (bus_url_parse(env, &url) != 0) {
    morbex_print(1, "iot_msgq: HUB_BUS_URL \"%s\" is neither unix:PATH nor mqtt://HOST:PORT", env ? env : "");
    return -1;
  }
  ch->id = id;
  ch->deliver = deliver;
  ch->filterCount = 0;
  // A send-only member (no callback) subscribes nothing.
  if (hasCallback) {
    bus_topic_filter(ch->filters[ch->filterCount++], BUS_TOPIC_MAX, id, text);
    if (text && id != BROADCAST_QUEUE) {
      bus_topic_filter(ch->filters[ch->filterCount++], BUS_TOPIC_MAX, BROADCAST_QUEUE, true);
    }
  }
  char clientId[32];
  std::snprintf(clientId, sizeof clientId, "hub-%s-%d", text ? "text" : "rec", id);
  if (bus_channel_open(ch, url, clientId) != 0) {
    ch->id = -1;
    return -1;
  }
  return 0;
}

// The channel a send of this kind leaves on: its own, or the other one when the
// process joined only that.
bus_channel_t *sender(bus_channel_t *preferred, bus_channel_t *other) {
  if (bus_channel_is_open(preferred)) {
    return preferred;
  }
  return bus_channel_is_open(other) ? other : nullptr;
}

int refuseSize(int bytes, int32_t dest) {
  morbex_print(1, "iot_msgq: refused send of %d data bytes to queue %d: at most %d", bytes, dest, IOT_MSGQ_DATA_MAX);
  return -1;
}

bus_channel_t *joinedSender(bus_channel_t *preferred, bus_channel_t *other, int32_t dest) {
  bus_channel_t *ch = sender(preferred, other);
  if (!ch) {
    morbex_print(1, "iot_msgq: refused send to queue %d: not joined to the bus", dest);
  }
  return ch;
}

}  // namespace

int iot_msgq_init(int id, iot_msgq_text_cb callback) {
  std::lock_guard<std::mutex> lock(g_joinLock);
  if (!joinable(&g_text.bus, id)) {
    return -1;
  }
  g_text.callback = callback;
  return join(&g_text.bus, id, callback != nullptr, true, deliverText);
}

int iot_original_msgq_init(int id, iot_msgq_record_cb callback) {
  std::lock_guard<std::mutex> lock(g_joinLock);
  if (!joinable(&g_record.bus, id)) {
    return -1;
  }
  g_record.callback = callback;
  return join(&g_record.bus, id, callback != nullptr, false, deliverRecord);
}

int iot_msgq_send(const char *json) {
  if (!json) {
    morbex_print(1, "iot_msgq: refused send of a null text");
    return -1;
  }
  size_t length = std::strlen(json);
  if (length >= static_cast<size_t>(IOT_MSGQ_DATA_MAX)) {
    return refuseSize(length >= INT32_MAX ? INT32_MAX : static_cast<int>(length + 1), BRIDGE_QUEUE);
  }
  bus_channel_t *ch = joinedSender(&g_text.bus, &g_record.bus, BRIDGE_QUEUE);
  if (!ch) {
    return -1;
  }
  return bus_channel_publish(ch, BRIDGE_QUEUE, IOT_MSGQ_KIND_JSON, json, static_cast<int>(length));
}

int iot_original_msgq_send(const iot_msgq_record_t *record) {
  if (!record) {
    morbex_print(1, "iot_msgq: refused send of a null record");
    return -1;
  }
  int length = 0;
  if (bus_record_payload(record, &length) != 0) {
    if (record->length < 0 || record->length > IOT_MSGQ_DATA_MAX) {
      return refuseSize(record->length, record->dest);
    }
    morbex_print(1, "iot_msgq: refused record of unknown kind %d to queue %d", record->kind, record->dest);
    return -1;
  }
  bus_channel_t *ch = joinedSender(&g_record.bus, &g_text.bus, record->dest);
  if (!ch) {
    return -1;
  }
  return bus_channel_publish(ch, record->dest, record->kind, record->data, length);
}

int iot_original_msgq_send_hex(const void *bytes, int count) {
  if (count < 0 || count > IOT_MSGQ_DATA_MAX) {
    return refuseSize(count, BRIDGE_QUEUE);
  }
  if (!bytes && count > 0) {
    morbex_print(1, "iot_msgq: refused send of null bytes");
    return -1;
  }
  bus_channel_t *ch = joinedSender(&g_record.bus, &g_text.bus, BRIDGE_QUEUE);
  if (!ch) {
    return -1;
  }
  return bus_channel_publish(ch, BRIDGE_QUEUE, IOT_MSGQ_KIND_RAW, bytes, count);
}

uint64_t iot_msgq_dropped() { return bus_channel_dropped(); }

int iot_msgq_wait_joined(int timeout_ms) {
  auto ready = [](const bus_channel_t &ch) { return !bus_channel_is_open(&ch) || ch.ready.load(); };
  for (int waited = 0;; waited += WAIT_POLL_MS) {
    if (ready(g_text.bus) && ready(g_record.bus)) {
      return 0;
    }
    if (waited >= timeout_ms) {
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(WAIT_POLL_MS));
  }
}

void iot_msgq_exit() {
  std::lock_guard<std::mutex> lock(g_joinLock);
  bus_channel_close(&g_text.bus, EXIT_LINGER_MS);
  bus_channel_close(&g_record.bus, EXIT_LINGER_MS);
}
