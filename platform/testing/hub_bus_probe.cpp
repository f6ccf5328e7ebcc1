/*
 * Connects a libmosquitto client whose network loop runs on its own thread, and turns its
 * callbacks into blocking calls. The callbacks record connection results, acknowledged ids and
 * messages in hub_bus_probe_t under lock and signal changed; open, publish and wait sleep on that
 * condition until their own predicate holds. The waits must therefore run on the test's thread,
 * not inside a callback.
 */
#include "hub_bus_probe.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mosquitto.h>
#include <mutex>
#include <set>

#include "hub_broker_fixture.h"

struct hub_bus_probe_t {
  mosquitto *mosq = nullptr;
  std::mutex lock;
  std::condition_variable changed;
  std::vector<hub_bus_message_t> received;
  std::set<int> acked;  // message ids of finished publishes and subscriptions
  bool connected = false;
  // -1 means the broker has not answered yet; its answer is 0 or a positive refusal code, so >= 0
  // ends the wait in open.
  int connectRc = -1;
};

namespace {

constexpr int ACK_TIMEOUT_MS = 10000;

void onConnect(mosquitto *, void *obj, int rc) {
  auto *p = static_cast<hub_bus_probe_t *>(obj);
  std::lock_guard<std::mutex> g(p->lock);
  p->connected = rc == 0;
  p->connectRc = rc;
  p->changed.notify_all();
}

void onAck(hub_bus_probe_t *p, int mid) {
  std::lock_guard<std::mutex> g(p->lock);
  p->acked.insert(mid);
  p->changed.notify_all();
}

void onPublish(mosquitto *, void *obj, int mid) { onAck(static_cast<hub_bus_probe_t *>(obj), mid); }

void onSubscribe(mosquitto *, void *obj, int mid, int, const int *) { onAck(static_cast<hub_bus_probe_t *>(obj), mid); }

void onMessage(mosquitto *, void *obj, const mosquitto_message *m) {
  auto *p = static_cast<hub_bus_probe_t *>(obj);
  std::lock_guard<std::mutex> g(p->lock);
  // Topic and payload are copied because the library releases the message after the callback.
  // Taking the payload by length keeps zero bytes inside it.
  p->received.push_back(
      {m->topic, std::string(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen))});
  p->changed.notify_all();
}

// Ids stay in acked, so an acknowledgement that arrives before this call is still found.
bool waitAck(hub_bus_probe_t *p, int mid) {
  std::unique_lock<std::mutex> g(p->lock);
  return p->changed.wait_for(g, std::chrono::milliseconds(ACK_TIMEOUT_MS), [&] { return p->acked.count(mid) > 0; });
}

}  // namespace

hub_bus_probe_t *hub_bus_probe_open(const hub_broker_t *b, const char *filter) {
  mosquitto_lib_init();
  auto *p = new hub_bus_probe_t;
  p->mosq = mosquitto_new(nullptr, true, p);
  if (!p->mosq) {
    delete p;
    return nullptr;
  }
  mosquitto_int_option(p->mosq, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_callback_set(p->mosq, onConnect);
  mosquitto_publish_callback_set(p->mosq, onPublish);
  mosquitto_subscribe_callback_set(p->mosq, onSubscribe);
  mosquitto_message_callback_set(p->mosq, onMessage);
  // For a UNIX socket broker, port is 0 and host the socket path, which libmosquitto then connects
  // to. Success here does not yet mean that the broker accepted the client; onConnect() reports
  // that.
  if (mosquitto_connect(p->mosq, b->host, b->port, 30) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(p->mosq) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "bus probe: cannot connect to %s\n", b->url);
    hub_bus_probe_close(p);
    return nullptr;
  }
  {
    std::unique_lock<std::mutex> g(p->lock);
    if (!p->changed.wait_for(g, std::chrono::milliseconds(ACK_TIMEOUT_MS), [&] { return p->connectRc >= 0; }) ||
        !p->connected) {
      // Closing joins the loop thread, which may be waiting for this lock in a callback, and then
      // deletes the mutex, so the lock must be released first.
      g.unlock();
      std::fprintf(stderr, "bus probe: broker %s refused the connection\n", b->url);
      hub_bus_probe_close(p);
      return nullptr;
    }
  }
  if (filter) {
    int mid = 0;
    if (mosquitto_subscribe(p->mosq, &mid, filter, 1) != MOSQ_ERR_SUCCESS || !waitAck(p, mid)) {
      std::fprintf(stderr, "bus probe: cannot subscribe %s\n", filter);
      hub_bus_probe_close(p);
      return nullptr;
    }
  }
  return p;
}

void hub_bus_probe_close(hub_bus_probe_t *p) {
  if (!p) {
    return;
  }
  if (p->mosq) {
    // The disconnect lets the loop thread end, as an unforced loop_stop waits for it. The probe is
    // deleted last because callbacks use it until then.
    mosquitto_disconnect(p->mosq);
    mosquitto_loop_stop(p->mosq, false);
    mosquitto_destroy(p->mosq);
  }
  delete p;
}

int hub_bus_probe_publish(hub_bus_probe_t *p, const std::string &topic, const std::string &payload) {
  int mid = 0;
  int rc = mosquitto_publish(p->mosq, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
  return rc == MOSQ_ERR_SUCCESS && waitAck(p, mid) ? 0 : -1;
}

std::vector<hub_bus_message_t> hub_bus_probe_wait(hub_bus_probe_t *p, size_t count, int timeout_ms) {
  std::unique_lock<std::mutex> g(p->lock);
  // A time-out is not reported, so callers check the size of the result. Messages are not cleared:
  // after two have been read, waiting for the next takes a count of 3.
  p->changed.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return p->received.size() >= count; });
  return p->received;
}
