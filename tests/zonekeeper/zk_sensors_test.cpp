// Sensors through zonekeeper and the Zigbee network service simulator: the
// cloud adds, lists and deletes them, the simulator's reports become cloud
// reports, and the hub's methods reach the simulator.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <fstream>

#include "zk_fixture.h"
#include "zkrig.h"

using namespace zkrig;

namespace {

// Plays the cloud towards zonekeeper and checks the result in three places: the messages it sends,
// the lines zbsim logs and the JSON documents in its store. A test gets its own running hub,
// brings in sensors with addAndJoin where it needs them, moves past the messages so far with
// skipAll, and then triggers one action. The hub's cursor is the shared reading position: next
// moves it forward, so expectations must stand in the order in which the messages go out. Whole
// messages are compared as text, which makes the order of their members part of what is tested.
const std::string SENSOR = SENSOR_MODEL;

// The report-flag properties of sensor n of the simulator once it joined.
std::string joinedProperties(int n, const std::string &extra = "") {
  // zbsim's generated sensors 1 and 2: 68.5 F 41 %, 69 F 42 %.
  const std::string temp = n == 1 ? "68.5" : "69";
  // Any n other than 1 gets the readings of sensor 2, so only 1 and 2 may be passed:
  // joinedProperties(2) holds 69 and 42.
  const std::string hum = n == 1 ? "41" : "42";
  // A run of members without braces, because its place differs: a data report has deviceId and
  // deviceModel after it, a list item has them before it.
  return R"("virtual":0,"onlineStatus":1,"tempInF":)" + temp + R"(,"humidity":)" + hum +
         R"(,"battery":100,"version":"1.0.0","deviceName":"","zigbeeMac":")" + sensorMac(n) + R"(","tempUnit":0)" +
         extra;
}

class ZkSensors : public ZkHubTest {
 protected:
  // A failed ASSERT here makes gtest skip the test body, but TearDown still runs and stops
  // zonekeeper.
  void SetUp() override { ASSERT_TRUE(start(hub)); }
};

// One add request leads to three messages before the join: the notification, the push to the
// network and the acknowledgement. The join then brings two more, the data report and the sensor
// status.
TEST_F(ZkSensors, added_sensor_is_stored_pushed_to_the_network_and_joins) {
  ASSERT_TRUE(cloudSend(hub, addSensor("add-1", sensorId(1), sensorMac(1))));
  // Until it joins, the sensor is virtual and offline with zero readings. normalized puts T in
  // place of the traceId, which zonekeeper makes itself here; a message that echoes the request's
  // id, or has none, is compared as it is.
  EXPECT_EQ(normalized(next(hub, "notifyAddSubdeviceSuccess")),
            R"({"method":"notifyAddSubdeviceSuccess","traceId":"T","data":{"virtual":1,"onlineStatus":0,)"
            R"("tempInF":0,"humidity":0,"battery":0,"version":"","deviceName":"","zigbeeMac":"00158d0000000001",)"
            R"("tempUnit":0,"deviceId":"zb-sensor-01","deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA"}})");
  // The network side knows a sensor by its MAC, so the list holds 00158d0000000001 and not
  // zb-sensor-01.
  EXPECT_EQ(next(hub, "callService"),
            R"({"deviceModel":"hub_ds","subDeviceId":"first","method":"callService","data":{"service":"syncDevice",)"
            R"("intPara":{"deviceIdList":["00158d0000000001"],"accountId":""}}})");
  EXPECT_EQ(next(hub, "addSensorNotify"), R"({"method":"addSensorNotify","code":0,"traceId":"add-1","result":{}})");
  ASSERT_TRUE(zbsimSaid(hub, "join 00158d0000000001: sensor zb-sensor-01 joined"));
  // The join is the first report: the sensor comes online with its readings.
  EXPECT_EQ(normalized(next(hub, "reportSubdevData")),
            R"({"method":"reportSubdevData","traceId":"T","data":{)" + joinedProperties(1) +
                R"(,"deviceId":"zb-sensor-01","deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA"}})");
  // The status goes out beside the data report and has neither virtual nor onlineStatus.
  EXPECT_EQ(normalized(next(hub, "reportSensorStatus")),
            R"({"method":"reportSensorStatus","traceId":"T","data":{"deviceId":"zb-sensor-01","serialNumber":0,)"
            R"("gatewayType":"1","rssi":"-51 dBm","recordAtInSec":0,"configModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA",)"
            R"("tempInF":68.5,"humidity":41,"battery":100,"version":"1.0.0","deviceName":"",)"
            R"("zigbeeMac":"00158d0000000001","tempUnit":0}})");
  const std::string stored = storeOf(hub, SENSOR_MODEL);
  // The quotes belong to the searched text, so a longer id that merely contains this one does not
  // match.
  EXPECT_NE(stored.find(R"("zb-sensor-01")"), std::string::npos) << stored;
  EXPECT_NE(stored.find(R"("00158d0000000001")"), std::string::npos) << stored;
}

TEST_F(ZkSensors, a_second_add_of_a_known_sensor_only_refreshes_it) {
  ASSERT_TRUE(addAndJoin(hub, 1));
  skipAll(hub);
  ASSERT_TRUE(cloudSend(hub, addSensor("add-again", sensorId(1), sensorMac(1))));
  // Pushed to the network again, acknowledged, but no second addition.
  const std::string sync = next(hub, "callService");
  EXPECT_NE(sync.find(R"("service":"syncDevice","intPara":{"deviceIdList":["00158d0000000001"])"), std::string::npos)
      << sync;
  EXPECT_EQ(next(hub, "addSensorNotify"), R"({"method":"addSensorNotify","code":0,"traceId":"add-again","result":{}})");
  hub.cursor = 0;
  // Counts over everything sent since the start, so the addition made by addAndJoin is the one
  // expected. An add sends its notification before its acknowledgement; with the acknowledgement
  // already read, a second notification would be in this history.
  int additions = 0;
  for (const std::string &m : sent(hub)) {
    additions += methodOf(m) == "notifyAddSubdeviceSuccess";
  }
  EXPECT_EQ(additions, 1);
  const std::string hubStore = storeOf(hub, "hub_ds");
  // The hub's own count of devices must not grow either when the same id is added twice.
  EXPECT_NE(hubStore.find(R"("subDeviceNumber":1)"), std::string::npos) << hubStore;
}

TEST_F(ZkSensors, list_answers_every_sensor_then_asks_the_cloud_for_the_ids) {
  ASSERT_TRUE(addAndJoin(hub, 1));
  ASSERT_TRUE(addAndJoin(hub, 2));
  skipAll(hub);
  ASSERT_TRUE(cloudSend(hub, R"({"method":"getSubdevData","traceId":"list-1","data":{}})"));
  const std::string answer = next(hub, "getSubdevData");
  cJSON *root = cJSON_Parse(answer.c_str());
  ASSERT_TRUE(root) << answer;
  cJSON *list = cJSON_GetObjectItem(cJSON_GetObjectItem(root, "result"), "deviceList");
  // A missing result or deviceList gives a null list, whose size is 0, so this stops the test
  // before list->child is read. It also makes items[0] and items[1] valid below.
  ASSERT_EQ(cJSON_GetArraySize(list), 2) << answer;
  // The envelope's member order, then each item's, whatever the order of items.
  std::vector<std::string> items;
  for (cJSON *item = list->child; item; item = item->next) {
    char *t = cJSON_PrintUnformatted(item);
    items.push_back(t);
    // cJSON_PrintUnformatted allocates the text; push_back has copied it, so it can be released
    // here.
    cJSON_free(t);
  }
  // Taking the list out leaves an envelope with an empty result, which can be compared exactly.
  // This must follow the loop, since the items belong to root and are freed with the list.
  cJSON_DeleteItemFromObject(cJSON_GetObjectItem(root, "result"), "deviceList");
  char *envelope = cJSON_PrintUnformatted(root);
  EXPECT_STREQ(envelope, R"({"traceId":"list-1","code":0,"method":"getSubdevData","result":{}})");
  cJSON_free(envelope);
  cJSON_Delete(root);
  // Each item's text begins with its deviceId, so sorting the texts puts zb-sensor-01 before
  // zb-sensor-02.
  std::sort(items.begin(), items.end());
  EXPECT_EQ(items[0],
            R"({"deviceId":"zb-sensor-01","deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA",)" + joinedProperties(1) + "}");
  EXPECT_EQ(items[1],
            R"({"deviceId":"zb-sensor-02","deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA",)" + joinedProperties(2) + "}");
  // The request follows the answer, and its accountId is empty because no account has been set on
  // this hub.
  EXPECT_EQ(normalized(next(hub, "getSensorIdList")),
            R"({"method":"getSensorIdList","traceId":"T","data":{"accountId":""}})");
}

// Two sensors are joined so that the network list sent after the deletion still has an entry to
// check, the MAC of sensor 2.
TEST_F(ZkSensors, deleted_sensor_leaves_the_network_and_the_store) {
  ASSERT_TRUE(addAndJoin(hub, 1));
  ASSERT_TRUE(addAndJoin(hub, 2));
  skipAll(hub);
  ASSERT_TRUE(
      cloudSend(hub, R"({"method":"deleteSensorNotify","traceId":"del-1","data":{"deviceId":"zb-sensor-01"}})"));
  // The cloud names the sensor by its deviceId, and zonekeeper has to turn that into the MAC for
  // the network. The notification to the cloud that follows uses the deviceId again.
  EXPECT_EQ(
      next(hub, "delDevice"),
      R"({"deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA","subDeviceId":"00158d0000000001","method":"delDevice","data":{}})");
  EXPECT_EQ(normalized(next(hub, "notifySubdevDel")),
            R"({"method":"notifySubdevDel","traceId":"T","data":{"deviceId":"zb-sensor-01"}})");
  EXPECT_EQ(next(hub, "callService"),
            R"({"deviceModel":"hub_ds","subDeviceId":"first","method":"callService","data":{"service":"syncDevice",)"
            R"("intPara":{"deviceIdList":["00158d0000000002"],"accountId":""}}})");
  // The acknowledgement comes last, after the network and the cloud have been told of the removal.
  EXPECT_EQ(next(hub, "deleteSensorNotify"),
            R"({"method":"deleteSensorNotify","code":0,"traceId":"del-1","result":{}})");
  EXPECT_TRUE(zbsimSaid(hub, "delDevice 00158d0000000001: sensor zb-sensor-01 leaves"));
  const std::string stored = storeOf(hub, SENSOR_MODEL);
  EXPECT_EQ(stored.find("zb-sensor-01"), std::string::npos) << stored;
  EXPECT_NE(stored.find("zb-sensor-02"), std::string::npos) << stored;

  // An id the table does not hold is refused with the failure code.
  ASSERT_TRUE(
      cloudSend(hub, R"({"method":"deleteSensorNotify","traceId":"del-2","data":{"deviceId":"zb-sensor-01"}})"));
  // The id is the one just deleted, so this also shows that the first request really took it out
  // of the table.
  EXPECT_EQ(next(hub, "deleteSensorNotify"),
            R"({"method":"deleteSensorNotify","code":-59999999,"traceId":"del-2","result":{}})");
}

TEST_F(ZkSensors, changed_readings_become_a_data_report_unchanged_ones_only_a_status) {
  ASSERT_TRUE(addAndJoin(hub, 1));
  skipAll(hub);
  ASSERT_TRUE(steer(hub, "set", R"({"mac":"00158d0000000001","tempInF":75.5,"humidity":50,"battery":80})"));
  EXPECT_EQ(normalized(next(hub, "reportSubdevData")),
            R"({"method":"reportSubdevData","traceId":"T","data":{"virtual":0,"onlineStatus":1,"tempInF":75.5,)"
            R"("humidity":50,"battery":80,"version":"1.0.0","deviceName":"","zigbeeMac":"00158d0000000001",)"
            R"("tempUnit":0,"deviceId":"zb-sensor-01","deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA"}})");
  EXPECT_FALSE(next(hub, "reportSensorStatus").empty());
  const std::string before = storeOf(hub, SENSOR_MODEL);

  ASSERT_TRUE(steer(hub, "report", R"({"mac":"00158d0000000001"})"));
  EXPECT_FALSE(next(hub, "reportSensorStatus").empty());
  for (const std::string &m : methodsWithin(hub, QUIET_MS)) {
    EXPECT_NE(m, "reportSubdevData");
  }
  // Identical readings leave the stored document as it was, byte for byte.
  EXPECT_EQ(storeOf(hub, SENSOR_MODEL), before);

  // Out-of-range readings are stored clamped.
  ASSERT_TRUE(steer(hub, "set", R"({"mac":"00158d0000000001","tempInF":120})"));
  const std::string clamped = next(hub, "reportSubdevData");
  // 120 is reported as 105. The comma in the searched text keeps a value such as 105.5 from
  // passing.
  EXPECT_NE(clamped.find(R"("tempInF":105,)"), std::string::npos) << clamped;
}

TEST_F(ZkSensors, sensor_leaving_by_itself_is_reported_offline) {
  ASSERT_TRUE(addAndJoin(hub, 1));
  skipAll(hub);
  ASSERT_TRUE(steer(hub, "leave", R"({"mac":"00158d0000000001"})"));
  const std::string r = next(hub, "reportSubdevData");
  EXPECT_NE(r.find(R"("virtual":1,"onlineStatus":0,)"), std::string::npos) << r;
}

TEST_F(ZkSensors, temperature_unit_reaches_the_sensor_and_comes_back_in_its_reports) {
  ASSERT_TRUE(addAndJoin(hub, 1));
  skipAll(hub);
  ASSERT_TRUE(cloudSend(
      hub, R"({"method":"adjustSensorTempUnit","traceId":"tu-1","data":{"deviceId":"zb-sensor-01","tempUnit":1}})"));
  // The request names zb-sensor-01, while the call to the network carries its MAC and the unit
  // unchanged.
  EXPECT_EQ(next(hub, "callService"),
            R"({"deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA","subDeviceId":"00158d0000000001","method":"callService",)"
            R"("data":{"service":"setZbTempUnit","intPara":{"tempUnit":1}}})");
  EXPECT_TRUE(zbsimSaid(hub, "setZbTempUnit 00158d0000000001: unit 1"));
  // The sensor's confirmation carries the unit; the list shows it.
  EXPECT_FALSE(next(hub, "reportSensorStatus").empty());
  // The status just read shows that the sensor's confirmation has arrived. Asking for the list
  // earlier could still show the old unit.
  skipAll(hub);
  ASSERT_TRUE(cloudSend(hub, R"({"method":"getSubdevData","traceId":"list-2","data":{}})"));
  const std::string list = next(hub, "getSubdevData");
  // tempUnit is the last member of a list item, which is why the closing brace can be part of the
  // searched text.
  EXPECT_NE(list.find(R"("tempUnit":1})"), std::string::npos) << list;
}

TEST_F(ZkSensors, production_test_reaches_the_simulator) {
  ASSERT_TRUE(cloudSend(hub, R"({"method":"setProductTestStatus","traceId":"pt-1","data":{"productTestStatus":0}})"));
  EXPECT_EQ(next(hub, "callService"), R"({"deviceModel":"hub_ds","subDeviceId":"first","method":"callService",)"
                                      R"("data":{"service":"produceZigbee","intPara":{}}})");
  EXPECT_TRUE(zbsimSaid(hub, "produceZigbee: production test started"));
  // The log line shows that the command arrived; the simulator's state shows that it took effect.
  EXPECT_FALSE(simStateWhen(hub, [](const std::string &s) {
                 return s.find(R"("productionTest":true)") != std::string::npos;
               }).empty());
}

TEST_F(ZkSensors, changed_account_drops_the_network_and_rereads_the_list) {
  ASSERT_TRUE(addAndJoin(hub, 1));
  skipAll(hub);
  ASSERT_TRUE(
      cloudSend(hub, R"({"method":"syncAccountInfo","traceId":"acc-1","data":{"accountId":"acc-2","userName":"u"}})"));
  const std::string del = next(hub, "delDevice");
  // rfind from position 0 can match only at the start, so this is a prefix test that leaves the
  // value of subDeviceId open.
  EXPECT_EQ(del.rfind(R"({"deviceModel":"hub_ds","subDeviceId":")", 0), 0u) << del;
  EXPECT_TRUE(zbsimSaid(hub, "the coordinator drops every device"));
  // The cloud is asked for the new account's sensors.
  EXPECT_EQ(normalized(next(hub, "getSensorIdList")),
            R"({"method":"getSensorIdList","traceId":"T","data":{"accountId":"acc-2"}})");
  const std::string hubStore = storeOf(hub, "hub_ds");
  EXPECT_NE(hubStore.find(R"("acc-2")"), std::string::npos) << hubStore;
  // The same account again changes nothing on the network.
  ASSERT_TRUE(cloudSend(hub, R"({"method":"syncAccountInfo","traceId":"acc-2","data":{"accountId":"acc-2"}})"));
  // Something that must not be sent can only be waited out: whatever arrives within QUIET_MS is
  // looked at.
  for (const std::string &m : methodsWithin(hub, QUIET_MS)) {
    EXPECT_NE(m, "delDevice");
    EXPECT_NE(m, "getSensorIdList");
  }
}

TEST_F(ZkSensors, wifi_drop_closes_the_network_and_recovery_opens_it) {
  ASSERT_TRUE(addAndJoin(hub, 1));
  skipAll(hub);
  ASSERT_TRUE(cloudSend(hub, R"({"method":"syncWifiInfo","traceId":"w-1","data":{"status":1,"ssid":"home"}})"));
  const std::string close = next(hub, "callService");
  EXPECT_NE(close.find(R"("data":{"service":"CloseNet","intPara":{}}})"), std::string::npos) << close;
  // The closing has to be finished before sensor 2 tries to join, or the simulator might still let
  // it in.
  ASSERT_TRUE(zbsimSaid(hub, "CloseNet: network closed"));
  ASSERT_TRUE(steer(hub, "join", R"({"mac":"00158d0000000002"})"));
  EXPECT_TRUE(zbsimSaid(hub, "join 00158d0000000002: refused, the network is closed"));

  ASSERT_TRUE(cloudSend(hub, R"({"method":"syncWifiInfo","traceId":"w-2","data":{"status":0}})"));
  // Status 0 means connected again. The devices are pushed to the network and the cloud is asked
  // for its list, as neither could be relied on while the hub was cut off.
  const std::string sync = next(hub, "callService");
  EXPECT_NE(sync.find(R"("service":"syncDevice")"), std::string::npos) << sync;
  EXPECT_FALSE(next(hub, "getSensorIdList").empty());
  EXPECT_TRUE(zbsimSaid(hub, "network open"));
  const std::string hubStore = storeOf(hub, "hub_ds");
  // Only the first message had an ssid, so a syncWifiInfo without one must leave the stored name
  // alone.
  EXPECT_NE(hubStore.find(R"("home")"), std::string::npos) << hubStore;
}

TEST_F(ZkSensors, factory_reset_erases_the_table_drops_the_network_and_reboots) {
  ASSERT_TRUE(addAndJoin(hub, 1));
  skipAll(hub);
  // Refused reset kinds change nothing.
  ASSERT_TRUE(cloudSend(hub, R"({"method":"resetDevice","traceId":"r-5","data":{"resetType":5}})"));
  ASSERT_TRUE(cloudSend(hub, R"({"method":"resetDevice","traceId":"r-80","data":{"resetType":80}})"));
  EXPECT_EQ(next(hub, "delDevice"), R"({"deviceModel":"hub_ds","subDeviceId":"first","method":"delDevice","data":{}})");
  EXPECT_TRUE(zbsimSaid(hub, "delDevice first: the coordinator drops every device"));
  // The reboot stand-in runs after the 3 s pause.
  const std::string log = hub.dir.file("reboot.log");
  bool rebooted = false;
  // Looks every 100 ms, for WAIT_MS in all, and stops as soon as the file is there. WAIT_MS
  // therefore has to be longer than the pause before the reboot.
  for (int i = 0; i < WAIT_MS / 100 && !rebooted; ++i) {
    std::ifstream in(log);
    rebooted = in.good();
    if (!rebooted) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_TRUE(rebooted);
  EXPECT_EQ(storeOf(hub, SENSOR_MODEL).find("zb-sensor-01"), std::string::npos);
}

}  // namespace
