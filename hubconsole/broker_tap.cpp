#include "broker_tap.h"

#include <mosquitto.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "intake.h"

namespace {

constexpr int KEEPALIVE_S = 10;
constexpr int RETRY_MS = 100;
constexpr int QOS = 1;

void on_connect(mosquitto *m, void *obj, int rc) {
  auto *t = static_cast<broker_tap_t *>(obj);
  if (rc != 0) return;
  for (const auto &f : t->filters) mosquitto_subscribe(m, nullptr, f.c_str(), QOS);
  {
    std::lock_guard<std::mutex> g(t->c->lock);
    view_broker(&t->c->view, t->which, true, console_now());
  }
  console_note(t->c, "broker", t->name + " broker connected (" + t->url + ")");
  t->everConnected = true;
}

void on_disconnect(mosquitto *, void *obj, int rc) {
  auto *t = static_cast<broker_tap_t *>(obj);
  if (t->c->stop.load()) return;
  {
    std::lock_guard<std::mutex> g(t->c->lock);
    view_broker(&t->c->view, t->which, false, console_now());
  }
  console_note(
      t->c, "broker",
      t->name + " broker lost (" + (rc == 0 ? std::string("closed") : mosquitto_strerror(rc)) + "), reconnecting");
}

void on_message(mosquitto *, void *obj, const mosquitto_message *msg) {
  auto *t = static_cast<broker_tap_t *>(obj);
  if (msg->topic == nullptr || msg->payloadlen < 0) return;
  intake_message(t->c, t->which, msg->topic, msg->payload, static_cast<size_t>(msg->payloadlen));
}

}  // namespace

int broker_tap_open(broker_tap_t *t, console_t *c, broker_t which, const std::string &url) {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
  t->c = c;
  t->which = which;
  t->name = which == BROKER_BUS ? "bus" : "cloud";
  t->url = url;
  t->filters = which == BROKER_BUS ? std::vector<std::string>{"hub/#", "sim/#"} : std::vector<std::string>{"#"};
  if (bus_url_parse(url.c_str(), &t->addr) != 0) {
    std::fprintf(stderr, "hubconsole: bad %s broker URL '%s' (unix:PATH or mqtt://HOST:PORT)\n", t->name.c_str(),
                 url.c_str());
    return -1;
  }
  char id[64];
  std::snprintf(id, sizeof id, "hubconsole-%d-%s", static_cast<int>(getpid()), t->name.c_str());
  t->mosq = mosquitto_new(id, true, t);
  if (t->mosq == nullptr) {
    std::fprintf(stderr, "hubconsole: cannot make a broker client: %s\n", std::strerror(errno));
    return -1;
  }
  if (t->addr.tcp) mosquitto_int_option(t->mosq, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_callback_set(t->mosq, on_connect);
  mosquitto_disconnect_callback_set(t->mosq, on_disconnect);
  mosquitto_message_callback_set(t->mosq, on_message);
  mosquitto_reconnect_delay_set(t->mosq, 1, 2, false);
  int rc = MOSQ_ERR_UNKNOWN;
  int err = 0;
  for (int waited = 0;; waited += RETRY_MS) {
    rc = mosquitto_connect(t->mosq, t->addr.host, t->addr.port, KEEPALIVE_S);
    err = errno;
    if (rc == MOSQ_ERR_SUCCESS || waited >= c->set.waitMs) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(RETRY_MS));
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "hubconsole: cannot reach the %s broker at %s: %s\n", t->name.c_str(), url.c_str(),
                 rc == MOSQ_ERR_ERRNO ? std::strerror(err) : mosquitto_strerror(rc));
    mosquitto_destroy(t->mosq);
    t->mosq = nullptr;
    return -1;
  }
  rc = mosquitto_loop_start(t->mosq);
  if (rc != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "hubconsole: cannot start the %s broker thread: %s\n", t->name.c_str(),
                 mosquitto_strerror(rc));
    mosquitto_destroy(t->mosq);
    t->mosq = nullptr;
    return -1;
  }
  return 0;
}

int broker_tap_publish(broker_tap_t *t, const std::string &topic, const std::string &payload) {
  if (t->mosq == nullptr) return -1;
  int rc =
      mosquitto_publish(t->mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), QOS, false);
  return rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN ? 0 : -1;
}

bool broker_tap_is_open(const broker_tap_t *t) { return t->mosq != nullptr; }

void broker_tap_close(broker_tap_t *t) {
  if (t->mosq == nullptr) return;
  mosquitto_disconnect(t->mosq);
  mosquitto_loop_stop(t->mosq, true);
  mosquitto_destroy(t->mosq);
  t->mosq = nullptr;
}
