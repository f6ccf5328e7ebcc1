// zonekeeper's start-up, its store across restarts (kept, and damaged on disk),
// the thermostat's own sensor, and bad input through the real broker.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>

#include "hub_build_time.h"
#include "zk_fixture.h"
#include "zkrig.h"

using namespace zkrig;

namespace {

// Runs a real zonekeeper process through first start, restart, damaged store files and malformed
// messages, then checks what it sends, logs and keeps on disk. The tests call start(hub)
// themselves, so one of them can pass its own zbsim options. The store outlives a restart because
// the state directory belongs to the hub and not to the process. Files are damaged between
// stopZonekeeper and startZonekeeper, when no running process can write them again. Messages are
// read through the hub's shared cursor, so the order of the next and nextFor calls matters.
class ZkStartup : public ZkHubTest {
 protected:
  // False also when the stopped process left a sanitizer report; the && then keeps a new one from
  // starting. Broker and zbsim run on.
  bool restart() { return stopZonekeeper(hub) && startZonekeeper(hub); }
  // The rfind with position 0 is a prefix test, so whatever follows "damaged-" in the file name is
  // left open. A missing directory counts as no copy.
  bool damagedCopyExists(const std::string &model) {
    DIR *d = opendir((hub.dir.file("state") + "/zonekeeper").c_str());
    bool found = false;
    while (dirent *e = d ? readdir(d) : nullptr) {
      found = found || std::string(e->d_name).rfind(model + ".json.damaged-", 0) == 0;
    }
    if (d) {
      closedir(d);
    }
    return found;
  }
};

TEST_F(ZkStartup, announces_itself_asks_for_the_wifi_info_and_stores_the_hub) {
  ASSERT_TRUE(start(hub));
  EXPECT_TRUE(zonekeeperSaid(hub, std::string("Built time :") + hub_build_time + " "));
  // The closing space ends the version: "1.1.710" would not match.
  EXPECT_TRUE(zonekeeperSaid(hub, "Version :1.1.71 "));
  // The trace id differs from run to run, so normalized turns it into "T" before the whole text is
  // compared.
  EXPECT_EQ(normalized(next(hub, "reqWifiInfo")), R"({"method":"reqWifiInfo","traceId":"T","data":{}})");
  const std::string stored = storeOf(hub, "hub_ds");
  EXPECT_NE(stored.find(R"("firmVersion":"1.1.71")"), std::string::npos) << stored;
  // An empty table lists nothing.
  EXPECT_EQ(list("empty"), R"({"traceId":"empty","code":0,"method":"getSubdevData","result":{"deviceList":[]}})");
}

TEST_F(ZkStartup, wifi_info_answer_makes_the_thermostat_sensor_which_reports_its_readings) {
  Options o;
  // The same id comes back as the cid in the answer below and in the steer call, which ties
  // zbsim's thermostat to the device made from the answer.
  o.zbsimArgs = {"-t", "th-local"};
  ASSERT_TRUE(start(hub, o));
  const std::string req = next(hub, "reqWifiInfo");
  ASSERT_FALSE(req.empty());
  // The 11 skips the characters of "traceId":" and the next 13 are taken as the id. The answer has
  // to carry exactly this id, so a trace id of another length would break the test here.
  const std::string trace = req.substr(req.find(R"("traceId":")") + 11, 13);
  ASSERT_TRUE(
      cloudSend(hub, R"({"method":"reqWifiInfo","traceId":")" + trace +
                         R"(","code":0,"result":{"cid":"th-local","configModel":"ZK_HUBX_THC_QRN-B807D-XNA_NA"}})"));
  EXPECT_EQ(normalized(next(hub, "notifyAddSubdeviceSuccess")),
            R"({"method":"notifyAddSubdeviceSuccess","traceId":"T","data":{"virtual":0,"onlineStatus":1,"tempInF":0,)"
            R"("humidity":0,"battery":100,"deviceName":"localSensor","deviceId":"th-local",)"
            R"("deviceModel":"ZK_HUBX_THC_QRN-B807D-XNA_NA"}})");
  // Device-addressed messages name a device by its Zigbee-side id; the only id
  // the thermostat's own sensor has is the cloud id, so that must find it
  // (the node made from the answer needs another_subDeviceId = cid).
  ASSERT_TRUE(steer(hub, "set", R"({"id":"th-local","tempInF":70.5,"humidity":38})"));
  EXPECT_EQ(normalized(nextFor(hub, "reportSubdevData", "th-local")),
            R"({"method":"reportSubdevData","traceId":"T","data":{"virtual":0,"onlineStatus":1,"tempInF":70.5,)"
            R"("humidity":38,"battery":100,"deviceName":"localSensor","deviceId":"th-local",)"
            R"("deviceModel":"ZK_HUBX_THC_QRN-B807D-XNA_NA"}})")
      << "reportLocalSensorData for \"th-local\" reached no device";
  // The thermostat's own sensor never sends a sensor status.
  for (const std::string &m : methodsWithin(hub, QUIET_MS)) {
    // The messages looked at start after the report matched above, because nextFor has moved the
    // cursor past it.
    EXPECT_NE(m, "reportSensorStatus");
  }
}

TEST_F(ZkStartup, restart_keeps_the_sensors_offline_until_they_report) {
  ASSERT_TRUE(start(hub));
  ASSERT_TRUE(addAndJoin(hub, 1));
  ASSERT_TRUE(cloudSend(hub, R"({"method":"syncAccountInfo","traceId":"a","data":{"nickName":"nick-1"}})"));
  // Waits until the name is on disk, so the restart tests reading the store and does not race the
  // write.
  ASSERT_TRUE(storeHas(hub, "hub_ds", R"("nickName":"nick-1")"));
  ASSERT_TRUE(restart());
  const std::string l = list("after-restart");
  // A restored sensor is listed as virtual 1 and offline; the report further down turns this into
  // virtual 0 and online.
  EXPECT_NE(
      l.find(R"({"deviceId":"zb-sensor-01","deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA","virtual":1,"onlineStatus":0,)"),
      std::string::npos)
      << l;
  EXPECT_NE(storeOf(hub, "hub_ds").find(R"("nickName":"nick-1")"), std::string::npos);
  // The sensor is still in the network; its next report brings it back.
  ASSERT_TRUE(steer(hub, "report", R"({"mac":"00158d0000000001"})"));
  const std::string r = nextFor(hub, "reportSubdevData", "zb-sensor-01");
  EXPECT_NE(r.find(R"("virtual":0,"onlineStatus":1,)"), std::string::npos) << r;
}

TEST_F(ZkStartup, damaged_store_is_kept_aside_and_the_table_starts_empty) {
  ASSERT_TRUE(start(hub));
  ASSERT_TRUE(addAndJoin(hub, 1));
  ASSERT_TRUE(stopZonekeeper(hub));
  {
    // The text breaks off inside a string, so it cannot be parsed. The block closes the stream,
    // which puts the text on disk before zonekeeper starts again.
    std::ofstream out(storePath(hub, SENSOR_MODEL), std::ios::trunc);
    out << R"({"model": "ZK_BT_SNR_QRN-BD307E-XNA_NA", "devices": [{"subDeviceId": "zb-sen)";
  }
  ASSERT_TRUE(startZonekeeper(hub));
  EXPECT_TRUE(damagedCopyExists(SENSOR_MODEL));
  EXPECT_EQ(list("after-damage"),
            R"({"traceId":"after-damage","code":0,"method":"getSubdevData","result":{"deviceList":[]}})");
  // The table works on: the sensor, still in the network, is added again and
  // its next report brings it online.
  ASSERT_TRUE(cloudSend(hub, addSensor("again", sensorId(1), sensorMac(1))));
  EXPECT_FALSE(nextFor(hub, "notifyAddSubdeviceSuccess", sensorId(1)).empty());
  ASSERT_TRUE(steer(hub, "report", R"({"mac":"00158d0000000001"})"));
  EXPECT_FALSE(nextFor(hub, "reportSensorStatus", sensorId(1)).empty());
}

TEST_F(ZkStartup, damaged_hub_document_gives_the_default_hub) {
  ASSERT_TRUE(start(hub));
  ASSERT_TRUE(stopZonekeeper(hub));
  {
    std::ofstream out(storePath(hub, "hub_ds"), std::ios::trunc);
    out << "\x01\x02 not a document";
  }
  ASSERT_TRUE(startZonekeeper(hub));
  EXPECT_TRUE(damagedCopyExists("hub_ds"));
  // Read without waiting: the default document has to be on disk by the time zonekeeper
  // dispatches.
  EXPECT_NE(storeOf(hub, "hub_ds").find(R"("firmVersion":"1.1.71")"), std::string::npos);
}

TEST_F(ZkStartup, bad_input_on_its_queues_is_logged_and_changes_nothing) {
  ASSERT_TRUE(start(hub));
  ASSERT_TRUE(addAndJoin(hub, 1));
  // Both documents are taken before the bad rows and compared whole at the end, so a change to any
  // field shows.
  const std::string sensors = storeOf(hub, SENSOR_MODEL);
  const std::string hubDoc = storeOf(hub, "hub_ds");
  ASSERT_FALSE(sensors.empty());
  const std::string longId(100, 'i');
  // 8151 characters. As a method name they make a row of 8174 bytes, as a traceId one of 8200, so
  // the two rows lie on either side of 8191.
  const std::string longText(8191 - 40, 'x');
  std::string manyIds = R"({"method":"reportRoutinesSensorList","traceId":"m","data":{"deviceList":[)";
  std::string manyReply = R"({"method":"getSensorIdList","traceId":"m2","code":0,"result":{"deviceIdList":[)";
  // The 3000 ids with their quotes and commas come to 19889 characters, far longer than the other
  // rows.
  for (int i = 0; i < 3000; ++i) {
    manyIds += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    manyReply += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  }
  manyIds += "]}}";
  manyReply += "]}}";
  // The rows go from text that is no JSON through wrong types, unknown names and overlong ids to
  // answers with a trace id nobody asked with.
  const std::vector<std::string> rows = {
      "not json at all",
      "",
      "[1,2,3]",
      R"({"method":5,"data":{}})",
      R"({"method":"addSensorNotify","traceId":"b1","data":{"deviceId":5,"configModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA"}})",
      R"({"method":"addSensorNotify","traceId":"b2","data":"text"})",
      R"({"method":"addSensorNotify","traceId":"b3","data":{"deviceId":"x1","configModel":"no-such-model"}})",
      R"({"method":"addSensorNotify","traceId":"b4","data":{"deviceId":")" + longId +
          R"(","configModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA","zigbeeMac":")" + longId + R"("}})",
      R"({"method":"deleteSensorNotify","traceId":")" + longId + R"(","data":{"deviceId":")" + longId + R"("}})",
      R"({"method":")" + longText + R"(","data":{}})",
      R"({"method":"getSubdevData","traceId":")" + longText + R"(","data":{}})",
      R"({"method":"resetDevice","traceId":"b5","data":{"resetType":"80"}})",
      R"({"method":"setProductTestStatus","traceId":"b6","data":{"productTestStatus":[2]}})",
      R"({"method":"nothingKnown","traceId":"b7","data":{}})",
      R"({"method":"propertyNotify","deviceModel":"unknown-model","subDeviceId":"x","data":{}})",
      R"({"method":"propertyNotify","deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA","subDeviceId":")" + longId +
          R"(","data":{"online":true}})",
      R"({"method":"propertyNotify","deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA","data":{"online":true}})",
      R"({"method":"getSensorIdList","traceId":"never-asked","code":0,"result":{"deviceIdList":[]}})",
      R"({"method":"reqWifiInfo","traceId":"never-asked","code":0,"result":{"cid":"evil","configModel":"hub_ds"}})",
      manyIds,
      manyReply,
  };
  // Marks the end of the output so far, so a parse failure logged earlier cannot satisfy the check
  // below.
  const size_t logFrom = hubtest::outputOf(*hub.zk).size();
  // Both queues zonekeeper reads: its own and the cloud's broadcast.
  for (const std::string &row : rows) {
    ASSERT_EQ(hub_bus_probe_publish(hub.fromZk, "hub/q/2/json/5", row), 0);
    ASSERT_TRUE(cloudSend(hub, row));
  }
  EXPECT_TRUE(zonekeeperSaid(hub, "parse json fail", WAIT_MS, logFrom));
  // Still dispatching, in order behind all of it.
  ASSERT_TRUE(cloudSend(hub, R"({"method":"getSubdevData","traceId":"alive","data":{}})"));
  // next returns the first getSubdevData after the cursor. A reply to the row with the long
  // traceId would come before this one and fail the check on "alive".
  const std::string alive = next(hub, "getSubdevData");
  ASSERT_NE(alive.find(R"("traceId":"alive")"), std::string::npos) << alive;
  EXPECT_TRUE(hubtest::isRunning(*hub.zk));
  EXPECT_EQ(storeOf(hub, SENSOR_MODEL), sensors);
  const std::string hubAfter = storeOf(hub, "hub_ds");
  // The unasked reqWifiInfo answer carries the cid "evil"; had it been taken into the hub
  // document, the texts would differ.
  EXPECT_EQ(hubAfter, hubDoc);
  // Searching for 39 of the 100 characters also finds an id that was cut short before it was
  // stored.
  EXPECT_EQ(alive.find(longId.substr(0, 39)), std::string::npos) << alive;
}

}  // namespace
