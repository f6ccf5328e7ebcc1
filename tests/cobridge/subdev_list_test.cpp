// The cloud's device list through zonekeeper, cobridge and coprocsim: every count
// of sensors from 32 down to 1, each with the longest id, name, version and MAC its
// fields hold, comes to the cloud whole, window by window ("data"."index" N, the
// reply's "deviceList" from N and "total"), and a cloud that does not page gets the
// first window and the total. zonekeeper starts with 32 sensors in its store; the
// cloud deletes one after each full read.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "bridge_env.h"

using namespace bridgetest;

namespace {

constexpr int SENSORS = 32;
constexpr size_t FRAME_TEXT_MAX = 2037;  // a JSON frame's payload less the NUL
constexpr const char *SENSOR_MODEL = "ZK_BT_SNR_QRN-BD307E-XNA_NA";
// Longest texts the sensor fields hold (their sizes less the NUL).
constexpr size_t ID_LEN_MAX = 39, NAME_LEN_MAX = 49, VERSION_LEN_MAX = 29, MAC_LEN_MAX = 49;

std::string padded(std::string head, size_t n, char fill) {
  head.resize(n, fill);
  return head;
}

std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }
std::string sensorId(int n) { return padded("zb-sensor-" + two(n) + "-", ID_LEN_MAX, 'i'); }

std::string storeDocument() {
  std::string devices;
  for (int n = 1; n <= SENSORS; ++n) {
    devices += std::string(n > 1 ? "," : "") + R"({"subDeviceId":")" + sensorId(n) + R"(","another_subDeviceId":")" +
               padded("00158d00000000" + two(n), ID_LEN_MAX, 'f') +
               R"(","properties":{"onlineStatus":1,"tempInF":71.5,)" +
               R"("humidity":45,"battery":100,"connectionStatus":"online","version":")" +
               padded("1.0." + two(n), VERSION_LEN_MAX, '9') + R"(","deviceName":")" +
               padded("Room " + two(n) + " ", NAME_LEN_MAX, 'n') + R"(","zigbeeMac":")" +
               padded("00158d00000000" + two(n), MAC_LEN_MAX, 'e') + R"("}})";
  }
  return std::string(R"({"model":")") + SENSOR_MODEL + R"(","devices":[)" + devices + "]}";
}

struct Window {
  bool ok = false;
  int total = -1;
  std::vector<std::string> ids;
  size_t bytes = 0;
};

// One getSubdevData from the cloud and its reply on the cloud's up topic.
Window ask(Env &env, const std::string &traceId, const std::string &data) {
  Window w;
  const size_t seen = messagesNow(env.cloud).size();
  if (!publish(env, TOPIC_CLOUD_DOWN,
               R"({"method":"getSubdevData","traceId":")" + traceId + R"(","data":)" + data + "}")) {
    return w;
  }
  for (size_t want = seen + 1;; ++want) {
    auto got = waitMessages(env.cloud, want);
    if (got.size() < want) {
      return w;
    }
    const std::string &text = got[want - 1].payload;
    cJSON *root = cJSON_Parse(text.c_str());
    const cJSON *trace = cJSON_GetObjectItemCaseSensitive(root, "traceId");
    const cJSON *result = cJSON_GetObjectItemCaseSensitive(root, "result");
    const cJSON *list = cJSON_GetObjectItemCaseSensitive(result, "deviceList");
    const cJSON *total = cJSON_GetObjectItemCaseSensitive(result, "total");
    if (cJSON_IsString(trace) && traceId == trace->valuestring && cJSON_IsArray(list) && cJSON_IsNumber(total)) {
      w.ok = true;
      w.total = total->valueint;
      w.bytes = text.size();
      const cJSON *item = nullptr;
      cJSON_ArrayForEach(item, list) {
        const cJSON *id = cJSON_GetObjectItemCaseSensitive(item, "deviceId");
        w.ids.push_back(cJSON_IsString(id) ? id->valuestring : "?");
      }
      cJSON_Delete(root);
      return w;
    }
    cJSON_Delete(root);  // the id-list request zonekeeper sends after each answer, or an older reply
  }
}

TEST(SubdevList, every_count_up_to_32_longest_sensors_reaches_the_cloud_in_windows) {
  auto env = startEnv({{"--heartbeat", "3000"}});
  ASSERT_NE(env, nullptr);
  hubtest::TempDir state;
  ASSERT_EQ(mkdir(state.file("zonekeeper").c_str(), 0700), 0);
  std::ofstream(state.file("zonekeeper/") + SENSOR_MODEL + ".json") << storeDocument();
  hubtest::SpawnOptions so;
  so.env = {"HUB_BUS_URL=" + std::string(env->broker.url), "HUB_STATE_DIR=" + state.path, "HUB_LOG_LEVEL=6"};
  auto zk = hubtest::spawnProcess({hubtest::programPath("zonekeeper")}, so);
  ASSERT_NE(zk, nullptr);
  ASSERT_TRUE(hubtest::waitOutput(*zk, "text queue 2 joined the bus", WAIT_MS)) << hubtest::outputOf(*zk);

  for (int count = SENSORS; count >= 1; --count) {
    SCOPED_TRACE("sensors: " + std::to_string(count));
    std::vector<std::string> expect;
    for (int n = 1; n <= count; ++n) {
      expect.push_back(sensorId(n));
    }
    std::vector<std::string> got;
    for (int index = 0, asks = 0; index < count && asks <= count; ++asks) {
      const Window w =
          ask(*env, std::to_string(count) + "-" + std::to_string(index), R"({"index":)" + std::to_string(index) + "}");
      ASSERT_TRUE(w.ok) << "no reply for index " << index << "\n" << hubtest::outputOf(*env->hub);
      ASSERT_EQ(w.total, count);
      ASSERT_FALSE(w.ids.empty()) << "empty window at index " << index;
      EXPECT_LE(w.bytes, FRAME_TEXT_MAX);
      got.insert(got.end(), w.ids.begin(), w.ids.end());
      index += static_cast<int>(w.ids.size());
    }
    EXPECT_EQ(got, expect);

    // A cloud that does not page: the first window and the total.
    const Window first = ask(*env, "plain-" + std::to_string(count), "{}");
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.total, count);
    ASSERT_FALSE(first.ids.empty());
    EXPECT_EQ(first.ids,
              std::vector<std::string>(expect.begin(), expect.begin() + static_cast<long>(first.ids.size())));

    ASSERT_TRUE(publish(*env, TOPIC_CLOUD_DOWN,
                        R"({"method":"deleteSensorNotify","traceId":"del-)" + std::to_string(count) +
                            R"(","data":{"deviceId":")" + sensorId(count) + R"("}})"));
    ASSERT_TRUE(hubtest::waitOutput(*zk, "subdeviceId " + sensorId(count), WAIT_MS));
  }
  hubtest::stopProcess(*zk);
  EXPECT_TRUE(hubtest::sanitizerClean(*zk)) << hubtest::outputOf(*zk);
  EXPECT_TRUE(stopHub(*env)) << hubtest::outputOf(*env->hub);
}

}  // namespace
