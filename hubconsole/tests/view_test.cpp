// The view as the page gets it, built from the messages the hub's programs send:
// the sensor table from the reports towards the cloud, deletions, the update's
// images from the package head and the download answers, the boot slots.
#include <gtest/gtest.h>
#include <cjson/cJSON.h>

#include <cstring>
#include <string>
#include <vector>

#include "chunk_record.h"
#include "console.h"
#include "intake.h"

namespace {

struct ViewTest : ::testing::Test {
  console_t c;
  void SetUp() override {
    event_ring_init(&c.ring, 64);
    pair_init(&c.pairs);
  }
  void bus(const char *topic, const std::string &payload) {
    intake_message(&c, BROKER_BUS, topic, payload.data(), payload.size());
  }
  cJSON *view() {
    std::string out;
    console_view_json(&c, out, nullptr);
    cJSON *j = cJSON_Parse(out.c_str());
    EXPECT_NE(j, nullptr) << out;
    return j;
  }
};

const cJSON *find(const cJSON *array, const char *member, const char *value) {
  const cJSON *i;
  cJSON_ArrayForEach(i, array) {
    const char *v = cJSON_GetStringValue(cJSON_GetObjectItem(i, member));
    if (v != nullptr && std::strcmp(v, value) == 0) return i;
  }
  return nullptr;
}

TEST_F(ViewTest, sensor_table_follows_the_reports_towards_the_cloud) {
  bus("hub/q/11/json/2",
      R"({"method":"reportSubdevData","traceId":"1","data":{"virtual":0,"onlineStatus":1,"tempInF":68.5,)"
      R"("humidity":41,"battery":90,"deviceName":"<img src=x onerror=alert(1)>","zigbeeMac":"00158d0000000001",)"
      R"("deviceId":"zb-sensor-01","deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA"}})");
  bus("hub/q/11/json/2", R"({"method":"reportSensorStatus","traceId":"1","data":{"deviceId":"zb-sensor-01",)"
                         R"("gatewayType":"1","rssi":"-60 dBm","tempInF":70}})");
  bus("hub/q/11/json/2",
      R"({"method":"reportSubdevData","data":{"virtual":1,"onlineStatus":0,"deviceId":"zb-sensor-02"}})");
  // What the Zigbee service says is not the hub's table.
  bus("hub/q/2/json/3",
      R"({"method":"propertyNotify","subDeviceId":"x","data":{"deviceId":"zb-sensor-09","tempInF":1}})");
  cJSON *v = view();
  const cJSON *sensors = cJSON_GetObjectItem(v, "sensors");
  ASSERT_EQ(cJSON_GetArraySize(sensors), 2);
  const cJSON *s1 = find(sensors, "id", "zb-sensor-01");
  ASSERT_NE(s1, nullptr);
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(s1, "name")), "<img src=x onerror=alert(1)>");
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(s1, "state")), "online");
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(s1, "rssi")), "-60 dBm");
  EXPECT_EQ(cJSON_GetObjectItem(s1, "temp")->valuedouble, 70);
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(s1, "hist")), 2);
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(find(sensors, "id", "zb-sensor-02"), "state")), "offline");
  cJSON_Delete(v);

  bus("hub/q/11/json/2", R"({"method":"notifySubdevDel","traceId":"2","data":{"deviceId":"zb-sensor-01"}})");
  v = view();
  EXPECT_EQ(find(cJSON_GetObjectItem(v, "sensors"), "id", "zb-sensor-01"), nullptr);
  cJSON_Delete(v);
}

std::vector<unsigned char> answer(uint32_t offset, const std::string &data) {
  std::vector<unsigned char> r(CHUNK_ANSWER_HEAD + data.size(), 0);
  r[0] = 1;
  chunk_put_le16(&r[1], CHUNK_MSG_TYPE);
  chunk_put_le32(&r[CHUNK_ASKED_OFFSET], offset);
  chunk_put_le32(&r[20], static_cast<uint32_t>(data.size()));
  std::memcpy(r.data() + CHUNK_ANSWER_HEAD, data.data(), data.size());
  return r;
}

TEST_F(ViewTest, update_images_progress_from_the_download_answers_and_land_in_the_other_slot) {
  view_selection(&c.view, "aaa", "aaa");
  bus("hub/q/7/json/11",
      R"({"method":"versionReq","traceId":"1234546785","data":{"default_soc_kernel_version":"1.1.05",)"
      R"("default_soc_rfs_version":"1.1.01","socVersion":"1.2.82"}})");
  bus("hub/q/11/json/7",
      R"({"method":"versionReq","traceId":"1234546785","data":{"default_soc_kernel_version":"1.1.05",)"
      R"("default_soc_rfs_version":"1.1.01","socVersion":"1.2.82"}})");
  bus("hub/q/9/json/11",
      R"({"method":"upgradeDevice","traceId":"u1","data":{"upgradeUrl":"http://h/demo.pkg","firmVersion":"1.2.83"}})");
  const std::string digest(64, 'a');
  std::string head = "hubpkg 1\nKERNEL 1.1.06 100 400 " + digest + "\nAPP_ZIP 1.2.83 50 500 " + digest + "\n";
  head += "sig " + std::string(128, 'b') + "\n";
  ASSERT_LT(head.size(), 400u);
  auto a0 = answer(0, head);
  bus("hub/q/12/raw/11", std::string(a0.begin(), a0.end()));
  auto a1 = answer(400, std::string(60, 'k'));
  bus("hub/q/12/raw/11", std::string(a1.begin(), a1.end()));
  cJSON *v = view();
  const cJSON *images = cJSON_GetObjectItem(cJSON_GetObjectItem(v, "update"), "images");
  ASSERT_EQ(cJSON_GetArraySize(images), 2);
  EXPECT_EQ(cJSON_GetObjectItem(find(images, "name", "KERNEL"), "percent")->valueint, 60);
  EXPECT_EQ(cJSON_GetObjectItem(find(images, "name", "APP_ZIP"), "percent")->valueint, 0);
  cJSON_Delete(v);
  // The rest, including a piece that spans both images, and one sent again.
  auto a2 = answer(460, std::string(70, 'k'));
  bus("hub/q/12/raw/11", std::string(a2.begin(), a2.end()));
  bus("hub/q/12/raw/11", std::string(a2.begin(), a2.end()));
  auto a3 = answer(530, std::string(20, 'k'));
  bus("hub/q/12/raw/11", std::string(a3.begin(), a3.end()));
  bus("hub/q/11/json/7", R"({"method":"reportFirmUpV2","traceId":"9","data":{"upgradeStatus":{"pluginName":"mcuFw",)"
                         R"("percent":100,"status":0}}})");
  v = view();
  const cJSON *u = cJSON_GetObjectItem(v, "update");
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(u, "result")), "done");
  images = cJSON_GetObjectItem(u, "images");
  EXPECT_EQ(cJSON_GetObjectItem(find(images, "name", "KERNEL"), "percent")->valueint, 100);
  EXPECT_EQ(cJSON_GetObjectItem(find(images, "name", "APP_ZIP"), "percent")->valueint, 100);
  const cJSON *slots = cJSON_GetObjectItem(cJSON_GetObjectItem(v, "boot"), "slots");
  const cJSON *kernel = find(slots, "name", "kernel");
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(kernel, "a")), "1.1.05");
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(kernel, "b")), "1.1.06");
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(find(slots, "name", "rootfs"), "b")), "");
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(find(slots, "name", "app"), "b")), "1.2.83");
  cJSON_Delete(v);
}

TEST_F(ViewTest, bounded_text_and_hex_for_raw_records) {
  c.set.maxText = 64;
  bus("hub/q/11/json/2", std::string(1000, 'x'));
  const std::string raw("\x01\x28\xb0\x00\xff", 5);
  bus("hub/q/11/raw/12", raw);
  ring_batch_t b;
  ASSERT_TRUE(event_ring_read(&c.ring, 0, 10, 0, &b));
  cJSON *j = cJSON_Parse(b.json.c_str());
  ASSERT_EQ(cJSON_GetArraySize(j), 2);
  const cJSON *text = cJSON_GetArrayItem(j, 0);
  EXPECT_EQ(std::strlen(cJSON_GetStringValue(cJSON_GetObjectItem(text, "x"))), 64u);
  EXPECT_EQ(cJSON_GetObjectItem(text, "cut")->valueint, 1000);
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(cJSON_GetArrayItem(j, 1), "x")), "01 28 b0 00 ff");
  cJSON_Delete(j);
}

TEST_F(ViewTest, programs_from_the_simulator_timeline) {
  intake_timeline_line(
      &c, R"({"t":10,"wire":"hub","kind":"process","text":"start imgkeeper","program":"imgkeeper","pid":7})");
  intake_timeline_line(
      &c,
      R"({"t":12,"wire":"hub","kind":"process","text":"exit imgkeeper status 255","program":"imgkeeper","status":255})");
  intake_timeline_line(
      &c, R"({"t":13,"wire":"hub","kind":"process","text":"start imgkeeper","program":"imgkeeper","pid":9})");
  intake_timeline_line(
      &c, R"({"t":13,"wire":"hub","kind":"process","text":"start capture-bus","program":"capture-bus","pid":3})");
  intake_timeline_line(&c, "not json");
  intake_timeline_line(&c, R"({"t":14,"wire":"hub","kind":"reboot","text":"reboot into bootcmd_bbb"})");
  cJSON *v = view();
  const cJSON *programs = cJSON_GetObjectItem(v, "programs");
  ASSERT_EQ(cJSON_GetArraySize(programs), 1);
  const cJSON *p = find(programs, "name", "imgkeeper");
  EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(p, "up")));
  EXPECT_EQ(cJSON_GetObjectItem(p, "pid")->valueint, 9);
  EXPECT_EQ(cJSON_GetObjectItem(p, "restarts")->valueint, 1);
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(p, "lastExit")), "status 255");
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(cJSON_GetObjectItem(v, "boot"), "booted")), "bbb");
  cJSON_Delete(v);
}

}  // namespace
