// The framework on a real broker: the three hooks' bus senders publish the text for
// queue 11 from the service's queue, and bus texts addressed to the service (or to
// queue 9) reach its dispatcher on the task thread.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <string>
#include <vector>

#include "hub_broker_fixture.h"
#include "hub_bus_probe.h"
#include "iot_msgq.h"
#include "service_hooks.h"
#include "service_runtime.h"
#include "task_test_util.h"

namespace {

using namespace task_test;

// Gives each test its own broker, with this process joined as queue 2 and a probe listening to
// what is sent to queue 11. One test sends trees out through the hooks and reads them at the
// probe; the other publishes from a peer and waits for the dispatcher to record the texts. Joining
// is awaited before a test body runs, so no message is sent too early.
class BusHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(hub_broker_start(&broker, nullptr), 0);
    ASSERT_EQ(iot_msgq_init(2, on_bus_message), 0);
    ASSERT_EQ(iot_msgq_wait_joined(20000), 0);
    probe = hub_bus_probe_open(&broker, "hub/q/11/json/#");
    ASSERT_NE(probe, nullptr);
  }
  void TearDown() override {
    // The hooks are process-wide, so they are cleared to keep one test's senders out of the next.
    set_ack_report_hooks(nullptr, nullptr);
    set_zbnet_hook(nullptr);
    iot_msgq_exit();
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so the probe may never have
    // been opened.
    if (probe != nullptr) {
      hub_bus_probe_close(probe);
    }
    hub_broker_destroy(&broker);
  }
  hub_broker_t broker{};
  hub_bus_probe_t *probe = nullptr;
};

TEST_F(BusHooks, each_hook_publishes_the_unformatted_text_towards_queue_11) {
  set_zbnet_hook(service_bus_send_zbnet);
  set_ack_report_hooks(service_bus_send_ack, service_bus_send_report);
  cJSON *ack = cJSON_Parse(R"({"method":"deleteSensorNotify","code":0,"traceId":"t-1","result":{}})");
  cJSON *report = cJSON_Parse(R"({"method":"reportSubdevData","traceId":"1700000000000","data":{"battery":90}})");
  cJSON *zbnet = cJSON_Parse(R"({"deviceModel":"hub_ds","subDeviceId":"first","method":"delDevice","data":{}})");
  EXPECT_EQ(send_ack_msg(ack), 0);
  EXPECT_EQ(send_report_msg(report), 0);
  EXPECT_EQ(send_zbnet_msg(zbnet), 0);
  const auto got = hub_bus_probe_wait(probe, 3, 20000);
  // Fatal, because the lines below index three elements.
  ASSERT_EQ(got.size(), 3u);
  // The destination queue comes first and the sender's last: from 2 to 11.
  EXPECT_EQ(got[0].topic, "hub/q/11/json/2");
  EXPECT_EQ(got[0].payload, R"({"method":"deleteSensorNotify","code":0,"traceId":"t-1","result":{}})");
  EXPECT_EQ(got[1].payload, R"({"method":"reportSubdevData","traceId":"1700000000000","data":{"battery":90}})");
  // The zbnet hook is given length + 1, yet the payload matches exactly because the bus sender
  // ignores the length.
  EXPECT_EQ(got[2].payload, R"({"deviceModel":"hub_ds","subDeviceId":"first","method":"delDevice","data":{}})");
  for (cJSON *j : {ack, report, zbnet}) {
    cJSON_Delete(j);
  }
}

int test_dispatch(const char *text, int length) {
  task_test::record(std::to_string(length) + " " + text);
  return 0;
}

TEST_F(BusHooks, texts_for_the_service_and_for_queue_9_reach_the_dispatcher) {
  running_task task;
  // The fields not named are null, so only bus texts are handled here.
  const service_desc_t desc{.dispatch = test_dispatch};
  // Set before the task handler is installed, since on_task_message drops messages while no record
  // is set.
  service_use(&desc);
  zonekeeper_task_init(on_task_message, 1);
  hub_bus_probe_t *peer = hub_bus_probe_open(&broker, nullptr);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(hub_bus_probe_publish(peer, "hub/q/2/json/11", R"({"method":"getSubdevData","data":{}})"), 0);
  EXPECT_EQ(hub_bus_probe_publish(peer, "hub/q/9/json/11", R"({"method":"syncWifiInfo","data":{"status":0}})"), 0);
  ASSERT_TRUE(wait_for([](const auto &ev) { return ev.size() >= 2; }, 30));
  {
    // The events are recorded on the task thread, hence the lock.
    std::lock_guard<std::mutex> g(mu);
    // The leading number is the length the dispatcher received: 36 and 45 characters, without a
    // terminating zero.
    EXPECT_EQ(events, (std::vector<std::string>{R"(36 {"method":"getSubdevData","data":{}})",
                                                R"(45 {"method":"syncWifiInfo","data":{"status":0}})"}));
  }
  hub_bus_probe_close(peer);
  zonekeeper_task_init(handler, 1);
  // desc is a local, so the running record must not point at it after the test returns.
  service_use(nullptr);
}

}  // namespace
