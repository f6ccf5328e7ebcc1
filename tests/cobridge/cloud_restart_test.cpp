// The cloud's broker restarts while the hub goes on talking: what coprocsim sends
// up meanwhile is kept, as a real co-processor's queue keeps it, and reaches the
// cloud once it is back; what the cloud asks the moment its broker is back, before
// coprocsim has reconnected, is kept for coprocsim's session. The cloud's console is a persistent session of its own, so
// what is lost could only be lost on coprocsim's side.
#include <gtest/gtest.h>

#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "bridge_env.h"

using namespace bridgetest;

namespace {

// A cloud console that keeps its session across broker restarts.
struct Console {
  mosquitto *m = nullptr;
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> got;
  bool subscribed = false;
};

void onConsoleConnect(mosquitto *m, void *, int rc) {
  if (rc == 0) {
    mosquitto_subscribe(m, nullptr, TOPIC_CLOUD_UP, 1);
  }
}

void onConsoleSubscribe(mosquitto *, void *obj, int, int, const int *) {
  auto *c = static_cast<Console *>(obj);
  std::lock_guard<std::mutex> g(c->lock);
  c->subscribed = true;
  c->changed.notify_all();
}

void onConsoleMessage(mosquitto *, void *obj, const mosquitto_message *msg) {
  auto *c = static_cast<Console *>(obj);
  std::lock_guard<std::mutex> g(c->lock);
  c->got.emplace_back(static_cast<const char *>(msg->payload), static_cast<size_t>(msg->payloadlen));
  c->changed.notify_all();
}

bool consoleOpen(Console &c, const hub_broker_t &b) {
  mosquitto_lib_init();
  c.m = mosquitto_new("cloud-console", false, &c);
  mosquitto_connect_callback_set(c.m, onConsoleConnect);
  mosquitto_subscribe_callback_set(c.m, onConsoleSubscribe);
  mosquitto_message_callback_set(c.m, onConsoleMessage);
  mosquitto_reconnect_delay_set(c.m, 1, 1, false);
  if (mosquitto_connect(c.m, b.host, b.port, 30) != MOSQ_ERR_SUCCESS || mosquitto_loop_start(c.m) != MOSQ_ERR_SUCCESS) {
    return false;
  }
  std::unique_lock<std::mutex> g(c.lock);
  return c.changed.wait_for(g, std::chrono::milliseconds(WAIT_MS), [&] { return c.subscribed; });
}

std::vector<std::string> consoleWait(Console &c, size_t count) {
  std::unique_lock<std::mutex> g(c.lock);
  c.changed.wait_for(g, std::chrono::milliseconds(WAIT_MS), [&] { return c.got.size() >= count; });
  return c.got;
}

// What the console got, each text once in the order first seen: across a broker
// restart QoS 1 may deliver a message whose acknowledgement was lost a second time.
std::vector<std::string> consoleWaitDistinct(Console &c, size_t count) {
  auto distinct = [&] {
    std::vector<std::string> out;
    for (const auto &text : c.got) {
      if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
    }
    return out;
  };
  std::unique_lock<std::mutex> g(c.lock);
  c.changed.wait_for(g, std::chrono::milliseconds(WAIT_MS), [&] { return distinct().size() >= count; });
  return distinct();
}

void consoleClose(Console &c) {
  if (c.m != nullptr) {
    mosquitto_disconnect(c.m);
    mosquitto_loop_stop(c.m, false);
    mosquitto_destroy(c.m);
    c.m = nullptr;
  }
}

std::string report(const std::string &id) {
  return R"({"method":"reportSubdevStatus","traceId":")" + id + R"(","data":{}})";
}

TEST(CloudRestart, nothing_either_way_is_lost_across_a_cloud_broker_restart) {
  EnvOptions o;
  o.coprocArgs = {"--heartbeat", "3000"};
  o.separateCloud = true;
  auto env = startEnv(o);
  ASSERT_NE(env, nullptr);
  Console console;
  ASSERT_TRUE(consoleOpen(console, env->cloudBroker));
  ASSERT_TRUE(publish(*env, TOPIC_DOWN_JSON, report("before")));
  ASSERT_EQ(consoleWait(console, 1), std::vector<std::string>{report("before")});

  ASSERT_EQ(hub_broker_stop(&env->cloudBroker), 0);
  std::vector<std::string> expect = {report("before")};
  for (int i = 0; i < 4; ++i) {
    const std::string text = report("away-" + std::to_string(i));
    ASSERT_TRUE(publish(*env, TOPIC_DOWN_JSON, text));  // the hub's bus runs on
    expect.push_back(text);
  }
  // coprocsim has them all (its publish finds no broker) before the cloud is back.
  ASSERT_TRUE(waitOutputCount(*env->hub, "cloud publish on cloud/hub/up refused", 4)) << hubtest::outputOf(*env->hub);
  ASSERT_EQ(hub_broker_restart(&env->cloudBroker), 0);
  setenv("HUB_BUS_URL", env->broker.url, 1);
  // Asked by the cloud at once, before coprocsim is back (it retries after a pause
  // of its own): kept for its session, they reach the hub.
  hub_bus_probe_t *cloud = hub_bus_probe_open(&env->cloudBroker, nullptr);
  ASSERT_NE(cloud, nullptr);
  const size_t seen = messagesNow(env->up).size();
  std::vector<std::string> asked;
  for (int i = 0; i < 4; ++i) {
    asked.push_back(R"({"method":"getSubdevData","traceId":"asked-)" + std::to_string(i) + R"(","data":{}})");
    ASSERT_EQ(hub_bus_probe_publish(cloud, TOPIC_CLOUD_DOWN, asked.back()), 0);
  }
  hub_bus_probe_close(cloud);
  EXPECT_EQ(consoleWaitDistinct(console, expect.size()), expect) << hubtest::outputOf(*env->hub);
  std::vector<std::string> gotUp;
  for (size_t want = seen + asked.size(); gotUp.size() < asked.size(); ++want) {
    auto up = waitMessages(env->up, want);
    if (up.size() < want) {
      break;
    }
    gotUp.clear();
    for (size_t i = seen; i < up.size(); ++i) {
      if (up[i].payload.find("asked-") != std::string::npos) {
        gotUp.push_back(up[i].payload);
      }
    }
  }
  EXPECT_EQ(gotUp, asked) << hubtest::outputOf(*env->hub);
  consoleClose(console);
  EXPECT_TRUE(stopHub(*env)) << hubtest::outputOf(*env->hub);
}

}  // namespace
