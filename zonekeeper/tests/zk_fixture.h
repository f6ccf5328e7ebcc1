// Test fixture of zonekeeper's unit tests: the real models registered on a fresh
// store folder, the three outgoing hooks captured, bus texts fed straight into the
// downstream dispatcher on the test thread (the task loop does not run, so timers are
// only armed; tests fire them by calling their callbacks).
#pragma once

#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "cloud_sync.h"
#include "device_store.h"
#include "device_table.h"
#include "devices.h"
#include "hub_methods.h"
#include "models.h"
#include "obj_model.h"
#include "obj_model_property.h"
#include "sensor_report.h"
#include "service_hooks.h"
#include "service_model.h"
#include "service_msg.h"
#include "service_request.h"
#include "sv.h"
#include "task_loop.h"
#include "task_loop_internal.h"
#include "zk_json.h"

namespace zk_test {

inline std::vector<std::string> acks;
inline std::vector<std::string> reports;
inline std::vector<std::string> zbnets;

inline int capture_ack(const char *text, int) {
  acks.emplace_back(text);
  return 0;
}
inline int capture_report(const char *text, int) {
  reports.emplace_back(text);
  return 0;
}
inline int capture_zbnet(const char *text, int) {
  zbnets.emplace_back(text);
  return 0;
}

// Local time stamps made stable: "traceId":"<digits>" -> "T", seconds -> S.
inline std::string norm(const std::string &text) {
  static const std::regex trace(R"("traceId":"\d{10,}")");
  static const std::regex secs(R"re("(serialNumber|recordAtInSec)":\d+)re");
  return std::regex_replace(std::regex_replace(text, trace, R"("traceId":"T")"), secs, R"("$1":S)");
}

inline std::vector<std::string> norm(const std::vector<std::string> &texts) {
  std::vector<std::string> out;
  for (const std::string &t : texts) {
    out.push_back(norm(t));
  }
  return out;
}

inline constexpr const char *SENSOR = "ZK_BT_SNR_QRN-BD307E-XNA_NA";
inline constexpr const char *THERMOSTAT = "ZK_HUBX_THC_QRN-B807D-XNA_NA";

class Zonekeeper : public ::testing::Test {
 protected:
  std::string state_dir;

  void SetUp() override {
    char tmpl[] = "/tmp/zk-unit-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    state_dir = tmpl;
    setenv("HUB_STATE_DIR", tmpl, 1);
    zonekeeper_uci_forget();
    zonekeeper_uci_set_program("zonekeeper");
    set_ack_report_hooks(capture_ack, capture_report);
    set_zbnet_hook(capture_zbnet);
    clear();
    start();
  }

  void TearDown() override {
    stop();
    std::filesystem::remove_all(state_dir);
  }

  // What start() registers; a test may add a model of its own after the real ones.
  static inline zonekeeper_register_fn registration = register_object_models;

  static void start() {
    ASSERT_EQ(zonekeeper_init_device_table(registration), 0);
    ASSERT_NE(p_gw_node, nullptr);
  }

  // The process ends: timers, table and module state go; the store stays.
  static void stop() {
    zk_task::del_all_timers();
    obj_model_clear_busy();
    zonekeeper_deinit_device_table();
    p_gw_node = nullptr;
    zk_pending_clear();
  }

  static void restart() {
    stop();
    start();
  }

  static void clear() {
    acks.clear();
    reports.clear();
    zbnets.clear();
  }

  static int send(const std::string &text) {
    return morbex_pro_downstream_dispatch_process(text.c_str(), static_cast<int>(text.size()));
  }

  // As if hub_ms of hub time passed from now: runs every timer due by then, on this
  // thread (the task loop does not run in these tests). Periodic ticks are tested by
  // calling their callbacks.
  static void expire_due(int64_t hub_ms) {
    const auto until = zk_task::clock::now() + std::chrono::milliseconds(zonekeeper_scale_ms(hub_ms));
    std::unique_lock<std::mutex> held(zk_task::lock);
    while (zk_task::run_due_timer(held, until)) {}
  }

  // Deletes the hub's two periodic timers, so expire_due runs only one-shots.
  static void stop_hub_ticks() {
    zonekeeper_task_del_timer(("hub_ds/" + hub_id() + "/manage subdevice").c_str());
    zonekeeper_task_del_timer(("hub_ds/" + hub_id() + "/manage NonSenseNet").c_str());
  }

  static std::string hub_id() { return p_gw_node->subDeviceId; }

  // The cloud's addSensorNotify for a sensor with a Zigbee-side id.
  static void add_sensor(const std::string &id, const std::string &mac, const char *model = SENSOR) {
    ASSERT_EQ(send(R"({"method":"addSensorNotify","traceId":"add","data":{"deviceId":")" + id + R"(","configModel":")" +
                   model + R"(","zigbeeMac":")" + mac + R"("}})"),
              0);
  }

  static sensor_priv_t *sensor(const std::string &id, const char *model = SENSOR) {
    return zk_sensor_priv(zonekeeper_find_device_safe(model, id.c_str()));
  }

  static hub_priv_t *hub() { return zk_hub_priv(p_gw_node); }

  // The trace id of the hub's pending request of method ("" when none is pending).
  static std::string pending_trace(const std::string &method) {
    const auto *record =
        static_cast<const service_msg_t *>(zonekeeper_task_find_timer(("hub_ds/" + hub_id() + "/" + method).c_str()));
    return record != nullptr ? record->traceId : "";
  }

  // The answer to the pending request of the hub (found by its timer), as the cloud
  // sends it: with the request's trace id.
  static int answer(const std::string &method, const std::string &result) {
    return send(R"({"method":")" + method + R"(","traceId":")" + pending_trace(method) + R"(","result":)" + result +
                "}");
  }

  std::string store_text(const char *model) const {
    std::ifstream in(state_dir + "/zonekeeper/" + model + ".json");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Every stored document, to show that bad input changed nothing.
  std::string store_snapshot() const {
    return store_text("hub_ds") + "|" + store_text(SENSOR) + "|" + store_text(THERMOSTAT);
  }
};

}  // namespace zk_test
