// The cloud side: one MQTT client on the cloud broker. libmosquitto's network
// thread connects (and reconnects) and queues what arrives; the main thread takes
// the queue when the wake descriptor turns readable, and publishes.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <mosquitto.h>
#include <mutex>

#include "bus_url.h"
#include "coprocsim.h"

namespace coprocsim {

namespace {

mosquitto *mosq = nullptr;
int wakeFd = -1;
// Guards queued, which the network thread fills and cloudTake empties.
std::mutex lock;
std::vector<CloudMessage> queued;
// Set in cloudOpen before the network thread starts and not changed afterwards, so onConnect reads
// downTopic without the lock.
std::string upTopic, downTopic;

void onConnect(mosquitto *m, void *, int rc) {
  if (rc != 0) {
    logEvent("cloud refused the connection: %s", mosquitto_connack_string(rc));
    return;
  }
  mosquitto_subscribe(m, nullptr, downTopic.c_str(), 1);
  // QoS 0: the session keeps the cloud's messages, not steering sent while the
  // simulator was not running.
  mosquitto_subscribe(m, nullptr, "sim/coproc/#", 0);
}

void onSubscribe(mosquitto *, void *, int, int, const int *) {
  // The second acknowledgement means both filters hold.
  static int acks = 0;
  if (++acks % 2 == 0) {
    std::lock_guard<std::mutex> g(lock);
    // An empty topic marks a notice from the client itself; MQTT does not allow one in a published
    // message.
    queued.push_back({"", "connected"});
    uint64_t one = 1;
    (void)!write(wakeFd, &one, sizeof one);
  }
}

// Topic and payload are copied because libmosquitto frees the message after the callback. The
// payload goes by length, so zero bytes survive.
void onMessage(mosquitto *, void *, const mosquitto_message *m) {
  std::lock_guard<std::mutex> g(lock);
  queued.push_back({m->topic, std::string(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen))});
  uint64_t one = 1;
  (void)!write(wakeFd, &one, sizeof one);
}

// A code of 0 is the disconnect asked for by cloudClose and is not logged.
void onDisconnect(mosquitto *, void *, int rc) {
  if (rc != 0) {
    logEvent("cloud connection lost, reconnecting");
  }
}

}  // namespace

int cloudOpen(const CloudConfig &cfg) {
  bus_url_t url;
  if (bus_url_parse(cfg.url.c_str(), &url) != 0) {
    logEvent("cloud address \"%s\" is not unix:PATH or mqtt://HOST:PORT", cfg.url.c_str());
    return -1;
  }
  upTopic = "cloud/" + cfg.hub + "/up";
  downTopic = "cloud/" + cfg.hub + "/down";
  wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0) {
    logEvent("eventfd: %s", strerror(errno));
    return -1;
  }
  mosquitto_lib_init();
  std::string id = "coprocsim-" + cfg.hub;
  // A persistent session, as a real co-processor keeps its queue: what the cloud
  // sends while the simulator reconnects waits for it in the broker, and what it
  // sends up meanwhile leaves once the broker is back.
  mosq = mosquitto_new(id.c_str(), false, nullptr);
  if (mosq == nullptr) {
    logEvent("cannot make the cloud client");
    return -1;
  }
  mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_callback_set(mosq, onConnect);
  mosquitto_subscribe_callback_set(mosq, onSubscribe);
  mosquitto_message_callback_set(mosq, onMessage);
  mosquitto_disconnect_callback_set(mosq, onDisconnect);
  mosquitto_reconnect_delay_set(mosq, 1, 5, false);
  int rc = mosquitto_connect_async(mosq, url.host, url.port, 30);
  if (rc != MOSQ_ERR_SUCCESS) {
    // The network thread keeps trying a broker that is not up yet.
    logEvent("cloud at %s not reached yet (%s), retrying", cfg.url.c_str(), mosquitto_strerror(rc));
  }
  rc = mosquitto_loop_start(mosq);
  if (rc != MOSQ_ERR_SUCCESS) {
    logEvent("cannot start the cloud client: %s", mosquitto_strerror(rc));
    return -1;
  }
  return 0;
}

int cloudWakeFd() { return wakeFd; }

// The descriptor is reset before the queue is taken. A message arriving in between causes one
// spare wake-up; the other order could clear its signal and leave it queued unseen.
std::vector<CloudMessage> cloudTake() {
  uint64_t n;
  (void)!read(wakeFd, &n, sizeof n);
  std::lock_guard<std::mutex> g(lock);
  std::vector<CloudMessage> taken;
  taken.swap(queued);
  return taken;
}

// A result of 0 means the library accepted the message at QoS 1, not that it was delivered.
int cloudPublish(const std::string &topic, const std::string &payload, bool retain) {
  if (mosq == nullptr) {
    return -1;
  }
  int rc = mosquitto_publish(mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain);
  if (rc != MOSQ_ERR_SUCCESS) {
    logEvent("cloud publish on %s refused: %s", topic.c_str(), mosquitto_strerror(rc));
    return -1;
  }
  return 0;
}

// The disconnect lets the network thread finish, and the unforced stop waits for that, so the
// client is destroyed with no callback running. A second call does nothing.
void cloudClose() {
  if (mosq != nullptr) {
    mosquitto_disconnect(mosq);
    mosquitto_loop_stop(mosq, false);
    mosquitto_destroy(mosq);
    mosq = nullptr;
    mosquitto_lib_cleanup();
  }
}

const std::string &cloudUpTopic() { return upTopic; }
const std::string &cloudDownTopic() { return downTopic; }

}  // namespace coprocsim
