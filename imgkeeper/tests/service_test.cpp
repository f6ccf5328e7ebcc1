// The service in-process, without the bus: registration of "hub_ds_ota" and its
// default device, the simple dispatcher, notifications and the report handlers, with
// the outgoing hooks captured.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "device_store.h"
#include "device_table.h"
#include "dispatch.h"
#include "iot_msgq.h"
#include "ota_model.h"
#include "ota_test_pkg.h"
#include "report.h"
#include "service_hooks.h"
#include "service_msg.h"
#include "service_notify.h"
#include "task_loop.h"
#include "upgrade.h"

#include <pthread.h>
#include <cstdlib>

namespace {

// Drives the service through its dispatcher and notify entry points and compares what it would
// have sent. SetUp installs the capture hook and builds the device table anew, so a handler's
// message ends up in this list, and take_sent hands it to the test and empties it. The device is
// also kept in a store that outlives a single test and is cleared only before the suite. A test
// that stores a changed device must therefore put the default back, or later tests start from its
// values.
std::mutex sent_mu;
std::vector<std::string> sent;

// Serves as both the ack and the report hook. It copies the text, so the entry stays valid after
// the sender frees its own buffer.
int capture(const char *text, int /*length*/) {
  std::lock_guard<std::mutex> g(sent_mu);
  sent.emplace_back(text);
  return 0;
}

// Swapping empties the list under the lock, so a test sees just the messages sent since the last
// call.
std::vector<std::string> take_sent() {
  std::lock_guard<std::mutex> g(sent_mu);
  std::vector<std::string> out;
  out.swap(sent);
  return out;
}

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program's own record: its notifications build ota_msg_t records.
    service_use(&imgkeeper_service);
    set_ack_report_hooks(capture, capture);
    zonekeeper_init_device_table(register_ota_model);
    ASSERT_NE(ota_node, nullptr);
    take_sent();
  }
  void TearDown() override {
    zonekeeper_deinit_device_table();
    service_use(nullptr);
  }

  static void SetUpTestSuite() {
    // Runs once before the first test, so that devices stored by an earlier run cannot hide the
    // defaults. Without the variable nothing is removed.
    const char *dir = std::getenv("HUB_STATE_DIR");
    if (dir != nullptr) std::filesystem::remove_all(dir);
  }
  // The queues are closed once after the last test, whereas the device table is rebuilt for each
  // one.
  static void TearDownTestSuite() { iot_msgq_exit(); }
};

int dispatch(const std::string &text) {
  return morbex_pro_simple_dispatch_process(text.c_str(), static_cast<int>(text.size()));
}

// Reads the device as registration made it, so it depends on an empty store or on one that holds
// the default values.
TEST_F(Service, default_device_holds_the_built_in_versions) {
  EXPECT_STREQ(ota_node->subDeviceId, "ota_soc_mg");
  EXPECT_STREQ(ota_node->another_subDeviceId, "");
  const ota_priv_t *s = ota_state();
  EXPECT_STREQ(s->upver, "1.0b67");
  EXPECT_STREQ(s->wifiSwVersion, "UNKNOW");
  EXPECT_STREQ(s->zigbee_version, "1.0.03");
  EXPECT_STREQ(s->default_soc_rfs_version, "1.1.01");
  EXPECT_STREQ(s->default_soc_kernel_version, "1.1.05");
  EXPECT_STREQ(s->socVersion, "1.2.82");
  EXPECT_EQ(s->ota_uImage_progess, 0);
}

TEST_F(Service, stored_device_of_another_build_is_replaced_by_the_default) {
  std::strcpy(ota_state()->socVersion, "1.0.00");
  // A second changed member shows that the whole stored device is dropped, and not only its
  // socVersion corrected.
  std::strcpy(ota_state()->upver, "9.9z9");
  // The change has to be in the store before the table is torn down, because the rebuild below
  // reads it from there.
  ASSERT_EQ(zonekeeper_uci_add_device(ota_model_head(), ota_node), 0);
  zonekeeper_deinit_device_table();
  zonekeeper_init_device_table(register_ota_model);
  ASSERT_NE(ota_node, nullptr);
  EXPECT_STREQ(ota_state()->socVersion, "1.2.82");
  EXPECT_STREQ(ota_state()->upver, "1.0b67");
}

TEST_F(Service, stored_device_of_this_build_is_kept) {
  // socVersion stays at the built-in value here, which is what lets the stored device, and with it
  // this version, survive the rebuild.
  std::strcpy(ota_state()->wifiSwVersion, "5.5.5");
  ASSERT_EQ(zonekeeper_uci_add_device(ota_model_head(), ota_node), 0);
  zonekeeper_deinit_device_table();
  zonekeeper_init_device_table(register_ota_model);
  ASSERT_NE(ota_node, nullptr);
  EXPECT_STREQ(ota_state()->wifiSwVersion, "5.5.5");
  // Back to the default for the other tests.
  std::strcpy(ota_state()->wifiSwVersion, "UNKNOW");
  // Resetting the member in memory is not enough: the next SetUp loads the device from the store
  // again.
  zonekeeper_uci_add_device(ota_model_head(), ota_node);
}

struct SilentRow {
  const char *text;
};

TEST_F(Service, messages_for_no_handler_send_nothing) {
  // The rows cover an unknown method, a missing payload, the wrong kind of message, text that is
  // not JSON, and a method that is missing or not a string.
  const SilentRow rows[] = {
      {"{\"method\":\"noSuchMethod\",\"traceId\":\"1\",\"data\":{}}"},
      {"{\"method\":\"versionReq\",\"traceId\":\"1\"}"},                  // neither data nor result
      {"{\"method\":\"getTsVersion\",\"traceId\":\"1\",\"result\":{}}"},  // a server acts on requests only
      {"not json"},
      {"{\"traceId\":\"1\",\"data\":{}}"},
      {"{\"method\":7,\"data\":{}}"},
  };
  for (const SilentRow &r : rows) {
    SCOPED_TRACE(r.text);
    // The dispatcher returns 0 for such messages as well, so the empty list is the real check.
    // Only a null text gives an error.
    EXPECT_EQ(dispatch(r.text), 0);
    EXPECT_TRUE(take_sent().empty());
  }
  EXPECT_EQ(morbex_pro_simple_dispatch_process(nullptr, 0), SERVICE_ERR_PARAM);
}

TEST_F(Service, version_request_is_answered_with_its_trace_id) {
  // The trace id must come back unchanged, as it ties the answer to its request. Members that are
  // not versions stay out of the answer.
  EXPECT_EQ(dispatch("{\"method\":\"versionReq\",\"traceId\":\"1234546785\",\"data\":{}}"), 0);
  EXPECT_EQ(take_sent(), (std::vector<std::string>{
                             "{\"method\":\"versionReq\",\"traceId\":\"1234546785\",\"data\":{\"upver\":\"1.0b67\","
                             "\"zigbee_version\":\"1.0.03\",\"default_soc_rfs_version\":\"1.1.01\","
                             "\"default_soc_kernel_version\":\"1.1.05\",\"socVersion\":\"1.2.82\"}}"}));
}

TEST_F(Service, wifi_version_from_a_reply_or_a_sync) {
  // A reply reaches the subscription with event 2.
  EXPECT_EQ(dispatch("{\"method\":\"reqWifiInfo\",\"traceId\":\"3\",\"result\":{\"swVersion\":\"2.0.1\"}}"), 0);
  EXPECT_STREQ(ota_state()->wifiSwVersion, "2.0.1");
  // This request has no trace id, and the answer leaves the member out too. Its version joins the
  // one just learned with the built-in one.
  EXPECT_EQ(dispatch("{\"method\":\"getTsVersion\",\"data\":{}}"), 0);
  EXPECT_EQ(take_sent(),
            (std::vector<std::string>{"{\"method\":\"getTsVersion\",\"data\":{\"version\":\"2.0.1(1.2.82)\"}}"}));
  // An empty version is taken over like any other and replaces "2.0.1", so the next answer reads
  // "(1.2.82)". The unknown member is ignored.
  EXPECT_EQ(dispatch("{\"method\":\"syncWifiInfo\",\"data\":{\"swVersion\":\"\",\"other\":1}}"), 0);
  EXPECT_EQ(dispatch("{\"method\":\"getTsVersion\",\"traceId\":\"4\",\"data\":{}}"), 0);
  EXPECT_EQ(take_sent(), (std::vector<std::string>{
                             "{\"method\":\"getTsVersion\",\"traceId\":\"4\",\"data\":{\"version\":\"(1.2.82)\"}}"}));
  // Later tests expect "UNKNOW" in the combined version, so the default is put back both in memory
  // and in the store.
  std::strcpy(ota_state()->wifiSwVersion, "UNKNOW");
  zonekeeper_uci_add_device(ota_model_head(), ota_node);
}

TEST_F(Service, notifications_reach_the_device_s_handlers_only) {
  // A wrong device name and a wrong method name are both errors here, unlike in the dispatcher,
  // where an unknown method gives 0.
  EXPECT_EQ(morbex_exec_notify_callback(OTA_MODEL_NAME, "nobody", "reqWifiInfo", nullptr), SERVICE_ERR_OTHER);
  EXPECT_EQ(morbex_exec_notify_callback(OTA_MODEL_NAME, ota_node->subDeviceId, "noSuch", nullptr), SERVICE_ERR_OTHER);
  EXPECT_TRUE(take_sent().empty());
  EXPECT_EQ(morbex_exec_notify_callback(OTA_MODEL_NAME, ota_node->subDeviceId, "reqWifiInfo", nullptr), 0);
  const auto out = take_sent();
  ASSERT_EQ(out.size(), 1u);
  // The notification has no request to take a trace id from, so the test checks only the text
  // around the id.
  EXPECT_EQ(out[0].rfind("{\"method\":\"reqWifiInfo\",\"traceId\":\"", 0), 0u);
  EXPECT_NE(out[0].find("\",\"data\":{}}"), std::string::npos);
}

TEST_F(Service, firm_up_v2_sends_the_notify_only_past_zero) {
  ota_priv_t *s = ota_state();
  // At 0 just the status report goes out. At 208 the status comes first and the notify with the
  // raw code second, so the order of the two entries matters.
  s->ota_uImage_progess = 0;
  EXPECT_EQ(morbex_exec_notify_callback(OTA_MODEL_NAME, ota_node->subDeviceId, "reportFirmUpV2", nullptr), 0);
  auto out = take_sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].find("\"status\":5,\"percent\":0}"), std::string::npos);
  s->ota_uImage_progess = 208;
  EXPECT_EQ(morbex_exec_notify_callback(OTA_MODEL_NAME, ota_node->subDeviceId, "reportFirmUpV2", nullptr), 0);
  out = take_sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NE(out[0].find("\"percent\":100,\"status\":0}"), std::string::npos);
  EXPECT_NE(out[1].find("\"upgradeStatus\":208}"), std::string::npos);
  s->ota_uImage_progess = 0;
}

TEST_F(Service, production_info_needs_both_members) {
  // ZBRssi is missing, so the handler stops before it sends anything, yet the dispatcher still
  // returns 0.
  EXPECT_EQ(dispatch("{\"method\":\"reportZigbeeProduceInfo\",\"traceId\":\"6\",\"data\":{\"ZBMAC\":\"AA\"}}"), 0);
  EXPECT_TRUE(take_sent().empty());
  EXPECT_EQ(dispatch("{\"method\":\"reportZigbeeProduceInfo\",\"traceId\":\"6\","
                     "\"data\":{\"ZBMAC\":\"AA:BB\",\"ZBRssi\":-61}}"),
            0);
  // "UNKNOW" is the default Wi-Fi version, so this text holds only while earlier tests have
  // restored it.
  EXPECT_EQ(take_sent(),
            (std::vector<std::string>{"{\"method\":\"reportProductInfo\",\"traceId\":\"6\",\"data\":{\"socVersion\":"
                                      "\"UNKNOW(1.2.82)\",\"ZBMAC\":\"AA:BB\",\"ZBRssi\":-61}}"}));
}

TEST_F(Service, ncp_version_other_than_built_in_asks_for_the_built_in_image) {
  // A reported version equal to the built-in one needs no action. Any difference, here an empty
  // version, leads to one request that names the built-in image and its version.
  EXPECT_EQ(dispatch("{\"method\":\"reportZigbeeVersion\",\"data\":{\"ncpVersion\":\"1.0.03\"}}"), 0);
  EXPECT_TRUE(take_sent().empty());
  EXPECT_EQ(dispatch("{\"method\":\"reportZigbeeVersion\",\"data\":{\"ncpVersion\":\"\"}}"), 0);
  EXPECT_EQ(take_sent(), (std::vector<std::string>{
                             "{\"deviceModel\":\"hub_ds\",\"subDeviceId\":\"first\",\"method\":\"callService\","
                             "\"data\":{\"service\":\"otaNcp\",\"intPara\":{\"tty\":\"/dev/ttySAK1\","
                             "\"filePath\":\"/usr/back/ncp_hw.gbl\",\"version\":\"1.0.03\"}}}"}));
}

struct RefusedRow {
  const char *text;
  const char *ack;  // the error acknowledgement the sender gets
};

TEST_F(Service, refused_upgrade_requests_change_no_property) {
  std::strcpy(ota_state()->ota_uImage_url, "/tmp/running.pkg");
  std::strcpy(ota_state()->ota_uImage_version, "1.0");
  const std::string long_url = "/tmp/" + std::string(123, 'x');  // 128 characters
  const std::string too_long =
      "{\"method\":\"upgradeDevice\",\"data\":{\"upgradeUrl\":\"" + long_url + "\",\"firmVersion\":\"2\"}}";
  const RefusedRow rows[] = {
      {"{\"method\":\"upgradeDevice\",\"traceId\":\"t1\",\"data\":{\"firmVersion\":\"2\"}}",
       "{\"method\":\"upgradeDevice\",\"code\":-59999999,\"traceId\":\"t1\",\"result\":{}}"},
      {"{\"method\":\"upgradeDevice\",\"data\":{\"upgradeUrl\":\"/tmp/x.pkg\"}}",
       "{\"method\":\"upgradeDevice\",\"code\":-59999999,\"result\":{}}"},
      {"{\"method\":\"upgradeDevice\",\"data\":{\"upgradeUrl\":7,\"firmVersion\":\"2\"}}",
       "{\"method\":\"upgradeDevice\",\"code\":-59999999,\"result\":{}}"},
      {too_long.c_str(), "{\"method\":\"upgradeDevice\",\"code\":-50000001,\"result\":{}}"},
  };
  for (const RefusedRow &r : rows) {
    SCOPED_TRACE(r.text);
    dispatch(r.text);
    EXPECT_STREQ(ota_state()->ota_uImage_url, "/tmp/running.pkg");
    EXPECT_STREQ(ota_state()->ota_uImage_version, "1.0");
    EXPECT_STREQ(ota_down_url(), "");
    EXPECT_EQ(take_sent(), std::vector<std::string>{r.ack});
  }
}

// The download thread never writes the device's record: every progress record
// reaches the progress hook on the task thread, one at a time with the dispatcher.
std::mutex hook_mu;
std::vector<bool> hook_on_task;
pthread_t task_thread;

void recording_hook(ota_progress_t *record) {
  {
    std::lock_guard<std::mutex> g(hook_mu);
    hook_on_task.push_back(pthread_equal(pthread_self(), task_thread) != 0);
  }
  ota_progress_cb(record);
}

int watch_cb(int event, void *context) {
  auto *ticks = static_cast<int *>(context);
  if (event == ZK_TIMER_EXPIRED && (ota_state()->ota_uImage_progess == 208 || ++*ticks > 400)) {
    zonekeeper_task_stop();
  }
  return 0;
}

TEST_F(Service, download_results_reach_the_record_on_the_task_thread_only) {
  hubtest::TempDir dir;
  ASSERT_TRUE(otatest::makeKeys(dir.path, "t"));
  setenv("HUB_OTA_PUBKEY", (dir.path + "/t-pub.pem").c_str(), 1);
  // Images of the versions the hub already runs: nothing is written or rebooted.
  const std::string pkg = otatest::buildPackage(dir.path + "/t-key.pem", {{"MCU", "1.0b67", otatest::pattern(300, 1)},
                                                                          {"NCP", "1.0.03", otatest::pattern(200, 2)}});
  ASSERT_FALSE(pkg.empty());
  ASSERT_TRUE(otatest::writeFile(dir.path + "/same.pkg", pkg));
  task_thread = pthread_self();
  ota_down_init(recording_hook);
  zonekeeper_task_init(on_task_message, 1);
  dispatch("{\"method\":\"upgradeDevice\",\"traceId\":\"9\",\"data\":{\"upgradeUrl\":\"" + dir.path +
           "/same.pkg\",\"firmVersion\":\"1\"}}");
  // Sentinels: only the task thread, running below, may change them.
  ota_state()->ota_uImage_progess = 77;
  int ticks = 0;
  ASSERT_NE(zonekeeper_task_add_timer("watch", 50, 50, nullptr, watch_cb, &ticks), 0);
  zonekeeper_task_main_loop(0);
  zonekeeper_task_del_timer("watch");
  ota_down_init(ota_progress_cb);
  ASSERT_TRUE(ota_down_stop());
  {
    std::lock_guard<std::mutex> g(hook_mu);
    ASSERT_FALSE(hook_on_task.empty());
    for (size_t i = 0; i < hook_on_task.size(); ++i) EXPECT_TRUE(hook_on_task[i]) << "hook call " << i;
  }
  // The package held nothing new: it is reported finished and may be asked for again.
  EXPECT_EQ(ota_state()->ota_uImage_progess, 208);
  EXPECT_STREQ(ota_down_url(), "");
  const std::vector<std::string> out = take_sent();
  ASSERT_FALSE(out.empty());
  EXPECT_NE(out[out.size() - 2].find("\"percent\":100,\"status\":0"), std::string::npos) << out[out.size() - 2];
  unsetenv("HUB_OTA_PUBKEY");
}

}  // namespace
