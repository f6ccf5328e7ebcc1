// The simulator's MQTT client on the hub's broker, served from the main loop on
// the one thread. It finds the broker and names the bus topics with the bus
// library's own helpers, so it sits on the bus exactly as a member does.
#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <time.h>
#include <string>

#include "bus_topic.h"
#include "bus_url.h"
#include "zbsim.h"

namespace zbsim {

namespace {

constexpr int KEEPALIVE_S = 30;
constexpr int QOS = 1;
constexpr int RETRY_FIRST_MS = 50;
constexpr int RETRY_MAX_MS = 2000;

mosquitto *g_mosq = nullptr;
bus_url_t g_url = {};
bool g_connected = false;
bool g_everConnected = false;
bool g_ready = false;
bool g_outageLogged = false;
int g_subscribeMid = 0;
int g_retryMs = RETRY_FIRST_MS;
int64_t g_retryAt = 0;

// What comes in: the requests to queue 11 and the steering verbs. The state
// topic is our own output and not subscribed.
constexpr const char *STEER_TOPICS[] = {"sim/zigbee/join",   "sim/zigbee/leave",  "sim/zigbee/set",
                                        "sim/zigbee/silent", "sim/zigbee/report", "sim/zigbee/restart"};

void onConnect(mosquitto *m, void *, int rc) {
  if (rc != 0) {
    logEvent("bus refused the connection: %s, retrying", mosquitto_connack_string(rc));
    return;
  }
  char requests[BUS_TOPIC_MAX];
  bus_topic_filter(requests, sizeof requests, REQUEST_QUEUE, true);
  char *filters[1 + sizeof STEER_TOPICS / sizeof STEER_TOPICS[0]];
  int n = 0;
  filters[n++] = requests;
  for (const char *t : STEER_TOPICS) {
    filters[n++] = const_cast<char *>(t);
  }
  g_outageLogged = false;
  g_retryMs = RETRY_FIRST_MS;
  if (mosquitto_subscribe_multiple(m, &g_subscribeMid, n, filters, QOS, 0, nullptr) != MOSQ_ERR_SUCCESS) {
    logEvent("cannot subscribe, reconnecting");
    mosquitto_disconnect(m);
  }
}

void onSubscribe(mosquitto *, void *, int mid, int, const int *) {
  if (mid == g_subscribeMid && !g_ready) {
    g_ready = true;
    markDirty();
    logEvent("ready on the bus");
  }
}

void onDisconnect(mosquitto *, void *, int) { g_ready = false; }

void onMessage(mosquitto *, void *, const mosquitto_message *msg) {
  // A retained copy left by hand would come again at every reconnect.
  if (msg->retain) {
    return;
  }
  const std::string_view topic = msg->topic;
  const std::string_view prefix = STEER_PREFIX;
  const char *payload = static_cast<const char *>(msg->payload);
  if (topic.substr(0, prefix.size()) == prefix) {
    handleSteering(topic.substr(prefix.size()), payload, msg->payloadlen);
    return;
  }
  bus_topic_t t;
  if (bus_topic_parse(msg->topic, &t) == 0 && t.dest == REQUEST_QUEUE && t.kind == 0) {
    handleRequest(payload, msg->payloadlen);
  }
}

void tryConnect() {
  // After a loss the same session resumes: what libmosquitto still holds for
  // the broker goes out again.
  const int rc =
      g_everConnected ? mosquitto_reconnect(g_mosq) : mosquitto_connect(g_mosq, g_url.host, g_url.port, KEEPALIVE_S);
  if (rc == MOSQ_ERR_SUCCESS) {
    g_connected = true;
    g_everConnected = true;
    return;
  }
  if (!g_outageLogged) {
    logEvent("bus %s%s not reachable (%s), retrying", g_url.tcp ? "mqtt://" : "unix:", g_url.host,
             rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
    g_outageLogged = true;
  }
  g_retryAt = monoMs() + g_retryMs;
  g_retryMs = std::min(g_retryMs * 2, RETRY_MAX_MS);
}

}  // namespace

bool busOpen(const char *clientId, std::string *err) {
  const char *url = std::getenv("HUB_BUS_URL");
  if (bus_url_parse(url, &g_url) != 0) {
    *err = std::string("HUB_BUS_URL \"") + (url ? url : "") + "\" is not unix:PATH or mqtt://HOST:PORT";
    return false;
  }
  mosquitto_lib_init();
  g_mosq = mosquitto_new(clientId, false, nullptr);
  if (!g_mosq) {
    *err = std::string("cannot make the MQTT client: ") + std::strerror(errno);
    return false;
  }
  if (g_url.tcp) {
    mosquitto_int_option(g_mosq, MOSQ_OPT_TCP_NODELAY, 1);
  }
  mosquitto_connect_callback_set(g_mosq, onConnect);
  mosquitto_subscribe_callback_set(g_mosq, onSubscribe);
  mosquitto_disconnect_callback_set(g_mosq, onDisconnect);
  mosquitto_message_callback_set(g_mosq, onMessage);
  return true;
}

void busRun(int timeoutMs) {
  if (!g_connected) {
    if (monoMs() >= g_retryAt) {
      tryConnect();
    }
    if (!g_connected) {
      const int64_t wait = std::max<int64_t>(0, std::min<int64_t>(g_retryAt - monoMs(), timeoutMs));
      struct timespec ts = {static_cast<time_t>(wait / 1000), static_cast<long>(wait % 1000) * 1000000};
      nanosleep(&ts, nullptr);
      return;
    }
  }
  const int rc = mosquitto_loop(g_mosq, timeoutMs, 1);
  // A signal (SIGTERM) cuts the wait short; the loop then sees the stop flag.
  if (rc == MOSQ_ERR_SUCCESS || (rc == MOSQ_ERR_ERRNO && errno == EINTR)) {
    return;
  }
  g_connected = false;
  g_ready = false;
  if (!g_outageLogged) {
    logEvent("lost the bus (%s), reconnecting", rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
    g_outageLogged = true;
  }
  g_retryAt = monoMs() + g_retryMs;
}

bool busReady() { return g_ready; }

void busSend(int32_t dest, const char *text) {
  char topic[BUS_TOPIC_MAX];
  if (bus_topic_format(topic, sizeof topic, dest, 0, OWN_QUEUE) < 0) {
    return;
  }
  const size_t n = std::strlen(text);
  if (n > static_cast<size_t>(REQUEST_MAX)) {
    logEvent("dropped a %zu-byte message to queue %d: longer than a bus record", n, dest);
    return;
  }
  mosquitto_publish(g_mosq, nullptr, topic, static_cast<int>(n), text, QOS, false);
}

void busPublishState(const std::string &state) {
  mosquitto_publish(g_mosq, nullptr, STATE_TOPIC, static_cast<int>(state.size()), state.data(), QOS, true);
}

void busClose() {
  if (!g_mosq) {
    return;
  }
  // Lets what is queued leave before the goodbye.
  for (int i = 0; i < 20 && g_connected && mosquitto_want_write(g_mosq); ++i) {
    mosquitto_loop(g_mosq, 10, 1);
  }
  mosquitto_disconnect(g_mosq);
  mosquitto_loop(g_mosq, 10, 1);
  mosquitto_destroy(g_mosq);
  g_mosq = nullptr;
  mosquitto_lib_cleanup();
}

}  // namespace zbsim
