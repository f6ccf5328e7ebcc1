// Offline verdicts on the hub's own clocks, run a hundred times faster (the
// 20 s management tick every 200 ms, the sensors' report ticks every ~0.6 s):
// a Zigbee sensor that misses 12 report ticks, and a virtual sensor that leaves
// 3 polls unanswered.
#include <gtest/gtest.h>

#include "zk_fixture.h"
#include "zkrig.h"

using namespace zkrig;

namespace {

constexpr double SCALE = 100;
const std::string OFFLINE = R"("virtual":1,"onlineStatus":0,)";
const std::string VIRTUAL_ONLINE = R"("virtual":1,"onlineStatus":1,)";

class ZkOffline : public ZkHubTest {
 protected:
  void SetUp() override {
    Options o;
    o.timeScale = SCALE;
    ASSERT_TRUE(start(hub, o));
  }
  // The next data report of the device that contains text.
  std::string reportWith(const std::string &id, const std::string &text) {
    for (;;) {
      const std::string r = nextFor(hub, "reportSubdevData", id);
      if (r.empty() || r.find(text) != std::string::npos) {
        return r;
      }
    }
  }
  bool addVirtual(const std::string &id) {
    return cloudSend(hub, addSensor("add-" + id, id, "00158d00000000ff")) &&
           !nextFor(hub, "notifyAddSubdeviceSuccess", id).empty();
  }
  std::string answerOnline(const std::string &id) {
    return R"({"method":"getSensorBizData","traceId":"p","code":0,"result":{"bizDataList":[{"deviceId":")" + id +
           R"(","tempInF":70,"humidity":35,"battery":88,"connectionStatus":"online"}]}})";
  }
};

TEST_F(ZkOffline, zigbee_sensor_silent_for_twelve_report_ticks_goes_offline) {
  ASSERT_TRUE(addAndJoin(hub, 1));
  ASSERT_TRUE(addAndJoin(hub, 2));
  ASSERT_TRUE(steer(hub, "silent", R"({"mac":"00158d0000000001"})"));
  ASSERT_TRUE(zbsimSaid(hub, "silent 00158d0000000001: on"));
  const size_t from = hub.cursor;
  const std::string verdict = reportWith(sensorId(1), OFFLINE);
  ASSERT_FALSE(verdict.empty());
  EXPECT_EQ(normalized(verdict),
            R"({"method":"reportSubdevData","traceId":"T","data":{"virtual":1,"onlineStatus":0,"tempInF":68.5,)"
            R"("humidity":41,"battery":100,"version":"1.0.0","deviceName":"","zigbeeMac":"00158d0000000001",)"
            R"("tempUnit":0,"deviceId":"zb-sensor-01","deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA"}})");
  // The sensor that kept reporting stayed online all along.
  const auto all = sent(hub);
  for (size_t i = from; i < all.size(); ++i) {
    if (methodOf(all[i]) == "reportSubdevData" && all[i].find(sensorId(2)) != std::string::npos) {
      EXPECT_EQ(all[i].find(OFFLINE), std::string::npos) << all[i];
    }
  }
  // Its next report brings it back.
  ASSERT_TRUE(steer(hub, "silent", R"({"mac":"00158d0000000001","on":false})"));
  ASSERT_TRUE(steer(hub, "report", R"({"mac":"00158d0000000001"})"));
  EXPECT_FALSE(reportWith(sensorId(1), R"("virtual":0,"onlineStatus":1,)").empty());
}

TEST_F(ZkOffline, virtual_sensor_goes_offline_after_three_unanswered_polls) {
  const std::string id = "cloud-v1";
  ASSERT_TRUE(addVirtual(id));
  ASSERT_TRUE(cloudSend(hub, R"({"method":"reportRoutinesSensorList","traceId":"f","data":{"deviceList":[")" + id +
                                 R"(","no-such-sensor"]}})"));
  // Fast pull: polled after each report tick. The first poll is answered.
  ASSERT_FALSE(nextFor(hub, "getSensorBizData", id).empty());
  ASSERT_TRUE(cloudSend(hub, answerOnline(id)));
  ASSERT_FALSE(reportWith(id, VIRTUAL_ONLINE).empty());
  const size_t answered = hub.cursor;
  // Then nobody answers: three polls, and the verdict before a fourth.
  const std::string verdict = reportWith(id, OFFLINE);
  ASSERT_FALSE(verdict.empty());
  const size_t judged = hub.cursor;
  const auto all = sent(hub);
  int polls = 0;
  for (size_t i = answered; i < judged; ++i) {
    polls += methodOf(all[i]) == "getSensorBizData" && all[i].find('"' + id + '"') != std::string::npos;
  }
  EXPECT_EQ(polls, 3);
  // The poll counter starts again.
  EXPECT_FALSE(nextFor(hub, "getSensorBizData", id).empty());
  EXPECT_TRUE(zonekeeperSaid(hub, "routines_sensor_fast_pull no sensor no-such-sensor"));
}

TEST_F(ZkOffline, while_the_wifi_is_down_virtual_sensors_are_not_polled_and_stay_offline) {
  const std::string id = "cloud-v2";
  ASSERT_TRUE(addVirtual(id));
  ASSERT_TRUE(
      cloudSend(hub, R"({"method":"reportRoutinesSensorList","traceId":"f","data":{"deviceList":[")" + id + R"("]}})"));
  ASSERT_FALSE(nextFor(hub, "getSensorBizData", id).empty());
  ASSERT_TRUE(cloudSend(hub, answerOnline(id)));
  ASSERT_FALSE(reportWith(id, VIRTUAL_ONLINE).empty());

  ASSERT_TRUE(cloudSend(hub, R"({"method":"syncWifiInfo","traceId":"w","data":{"status":1}})"));
  EXPECT_FALSE(reportWith(id, OFFLINE).empty());
  const size_t logFrom = hubtest::outputOf(*hub.zk).size();
  ASSERT_TRUE(zonekeeperSaid(hub, "wifi is not connect ,cancel getSensorBizData", WAIT_MS, logFrom));
  skipAll(hub);
  // Ten management ticks and more: no poll goes out.
  for (const std::string &m : methodsWithin(hub, 2500)) {
    EXPECT_NE(m, "getSensorBizData");
  }
  // Back up: polls resume.
  ASSERT_TRUE(cloudSend(hub, R"({"method":"syncWifiInfo","traceId":"w2","data":{"status":0}})"));
  EXPECT_FALSE(nextFor(hub, "getSensorBizData", id).empty());
}

}  // namespace
