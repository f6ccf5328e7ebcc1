// The hub's methods: adding, deleting and listing sensors, the temperature unit, the
// resets, the account and Wi-Fi state, the production test, the co-processor's
// restart, the thermostat's own sensor and the device-list push.
#include <unistd.h>

#include "devices.h"
#include "zk_fixture.h"

namespace {

using namespace zk_test;

// Shared by many tests below: s-1 is the cloud's id and zb-1 the Zigbee id, and messages to the
// network are expected to use the second.
const std::string ADD_S1 = R"({"method":"addSensorNotify","traceId":"a1","data":{"deviceId":"s-1",)"
                           R"("configModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA","zigbeeMac":"zb-1","deviceName":"Hall"}})";

using HubMethods = Zonekeeper;

TEST_F(HubMethods, add_sensor_stores_reports_counts_and_pushes_the_list) {
  ASSERT_EQ(send(ADD_S1), 0);
  // The first report comes from the start-up, as this test does not clear the captures beforehand.
  // The second is the notice of the new sensor, which begins as virtual, offline and without
  // readings.
  EXPECT_EQ(norm(reports),
            (std::vector<std::string>{
                R"({"method":"reqWifiInfo","traceId":"T","data":{}})",
                R"({"method":"notifyAddSubdeviceSuccess","traceId":"T","data":{"virtual":1,"onlineStatus":0,)"
                R"("tempInF":0,"humidity":0,"battery":0,"version":"","deviceName":"Hall","zigbeeMac":"zb-1",)"
                R"("tempUnit":0,"deviceId":"s-1","deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA"}})"}));
  // The list names Zigbee ids, and the message goes to the fixed id "first", not to the hub's own
  // id. The account is empty because none was set.
  EXPECT_EQ(zbnets, (std::vector<std::string>{
                        R"({"deviceModel":"hub_ds","subDeviceId":"first","method":"callService",)"
                        R"("data":{"service":"syncDevice","intPara":{"deviceIdList":["zb-1"],"accountId":""}}})"}));
  EXPECT_EQ(acks, (std::vector<std::string>{R"({"method":"addSensorNotify","code":0,"traceId":"a1","result":{}})"}));
  EXPECT_EQ(hub()->subDeviceNumber, 1);
  // The store text is formatted JSON, so there is a tab after the colon in this text and in the
  // next one.
  EXPECT_NE(store_text(SENSOR).find(R"("subDeviceId":	"s-1")"), std::string::npos);
  EXPECT_NE(store_text("hub_ds").find(R"("subDeviceNumber":	1)"), std::string::npos);
  // This timer counts the sensor's silent periods; it is made with the sensor and carries its id
  // in its name.
  EXPECT_NE(zonekeeper_task_find_timer((std::string(SENSOR) + "/s-1/testreport").c_str()), nullptr);
  // The same sensor again only refreshes it; the list is still pushed.
  clear();
  ASSERT_EQ(send(ADD_S1), 0);
  EXPECT_EQ(hub()->subDeviceNumber, 1);
  EXPECT_EQ(zbnets.size(), 1u);
  // A repeated add may still send other reports, so the check is just that none of them announces
  // a new sensor.
  for (const std::string &r : reports) {
    EXPECT_EQ(r.find("notifyAddSubdeviceSuccess"), std::string::npos);
  }
}

TEST_F(HubMethods, add_refuses_other_models_and_ids_that_do_not_fit) {
  const std::string before = store_snapshot();
  // The code is expected twice: as the result of the dispatch and inside the acknowledgement.
  struct bad_row {
    const char *data;
    int code;
  };
  // A model that is named but is not a sensor's gives SERVICE_ERR_PARAM. A missing model, an id
  // that is absent, empty, no text or too long, and a Zigbee id that is too long give
  // SERVICE_ERR_OTHER.
  const bad_row rows[] = {
      {R"({"deviceId":"x","configModel":"hub_ds"})", SERVICE_ERR_PARAM},
      {R"({"deviceId":"x","configModel":"no-such-model"})", SERVICE_ERR_PARAM},
      {R"({"deviceId":"0123456789012345678901234567890123456789","configModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA"})",
       SERVICE_ERR_OTHER},
      {R"({"deviceId":"x","configModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA","zigbeeMac":"0123456789012345678901234567890123456789"})",
       SERVICE_ERR_OTHER},
      {R"({"deviceId":"","configModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA"})", SERVICE_ERR_OTHER},
      {R"({"deviceId":17,"configModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA"})", SERVICE_ERR_OTHER},
      {R"({"configModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA"})", SERVICE_ERR_OTHER},
      {R"({"deviceId":"x"})", SERVICE_ERR_OTHER},
  };
  for (const bad_row &row : rows) {
    SCOPED_TRACE(row.data);
    clear();
    EXPECT_EQ(send(std::string(R"({"method":"addSensorNotify","traceId":"b","data":)") + row.data + "}"), row.code);
    EXPECT_EQ(acks, (std::vector<std::string>{R"({"method":"addSensorNotify","code":)" + std::to_string(row.code) +
                                              R"(,"traceId":"b","result":{}})"}));
    EXPECT_TRUE(reports.empty() && zbnets.empty());
  }
  EXPECT_EQ(store_snapshot(), before);
  // Nothing follows the hub in the table, so no half-made sensor was left behind by a row that
  // failed late.
  EXPECT_EQ(zonekeeper_get_next_node_by_node(p_gw_node), nullptr);
}

TEST_F(HubMethods, the_table_holds_at_most_its_bound_of_sensors) {
  // Fills the table to the last place. The hub is there as well and does not use up one of these
  // places.
  for (int i = 0; i < ZK_SUBDEVICE_MAX; ++i) {
    add_sensor("s-" + std::to_string(i), "zb-" + std::to_string(i));
  }
  EXPECT_EQ(zk_subdevice_count(), ZK_SUBDEVICE_MAX);
  EXPECT_EQ(
      send(
          R"({"method":"addSensorNotify","data":{"deviceId":"one-more","configModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA"}})"),
      SERVICE_ERR_OTHER);
  EXPECT_EQ(zk_subdevice_count(), ZK_SUBDEVICE_MAX);
}

TEST_F(HubMethods, delete_sensor_tells_the_network_reports_and_forgets_it) {
  ASSERT_EQ(send(ADD_S1), 0);
  clear();
  ASSERT_EQ(send(R"({"method":"deleteSensorNotify","traceId":"d1","data":{"deviceId":"s-1"}})"), 0);
  // Order matters to the network: first the sensor itself is told to leave, then the new list goes
  // out, which no longer holds it.
  EXPECT_EQ(zbnets,
            (std::vector<std::string>{
                R"({"deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA","subDeviceId":"zb-1","method":"delDevice","data":{}})",
                R"({"deviceModel":"hub_ds","subDeviceId":"first","method":"callService",)"
                R"("data":{"service":"syncDevice","intPara":{"deviceIdList":[],"accountId":""}}})"}));
  EXPECT_EQ(norm(reports),
            (std::vector<std::string>{R"({"method":"notifySubdevDel","traceId":"T","data":{"deviceId":"s-1"}})"}));
  EXPECT_EQ(acks, (std::vector<std::string>{R"({"method":"deleteSensorNotify","code":0,"traceId":"d1","result":{}})"}));
  EXPECT_EQ(zonekeeper_find_device_safe(SENSOR, "s-1"), nullptr);
  EXPECT_EQ(store_text(SENSOR).find("s-1"), std::string::npos);
  EXPECT_EQ(hub()->subDeviceNumber, 0);
  // The sensor's timer has to go with it, or it would keep ticking for a device that no longer
  // exists.
  EXPECT_EQ(zonekeeper_task_find_timer((std::string(SENSOR) + "/s-1/testreport").c_str()), nullptr);
  // Once more: the count stays at 0, and the hub itself cannot be deleted.
  EXPECT_EQ(send(R"({"method":"deleteSensorNotify","data":{"deviceId":"s-1"}})"), SERVICE_ERR_OTHER);
  // The hub's id is known, so the code differs from the one for an unknown sensor, and the hub
  // stays.
  EXPECT_EQ(send(R"({"method":"deleteSensorNotify","data":{"deviceId":")" + hub_id() + R"("}})"), SERVICE_ERR_PARAM);
  // The refused deletions must not lower the count below 0.
  EXPECT_EQ(hub()->subDeviceNumber, 0);
  EXPECT_NE(p_gw_node, nullptr);
}

TEST_F(HubMethods, get_subdev_data_lists_the_sensors_then_asks_for_the_id_list) {
  ASSERT_EQ(send(ADD_S1), 0);
  // The field was empty, with a zero after this character, so the account id is now "A". It shows
  // up in the request expected below.
  hub()->accountId[0] = 'A';
  clear();
  ASSERT_EQ(send(R"({"method":"getSubdevData","traceId":"g1","data":{}})"), 0);
  // The list itself is the answer to g1; no separate success acknowledgement follows it.
  EXPECT_EQ(acks,
            (std::vector<std::string>{
                R"({"traceId":"g1","code":0,"method":"getSubdevData","result":{"deviceList":[{"deviceId":"s-1",)"
                R"("deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA","virtual":1,"onlineStatus":0,"tempInF":0,)"
                R"("humidity":0,"battery":0,"version":"","deviceName":"Hall","zigbeeMac":"zb-1","tempUnit":0}]}})"}));
  // After answering from its own table, the hub asks the cloud for the id list, and that request
  // is what starts a synchronisation.
  EXPECT_EQ(norm(reports),
            (std::vector<std::string>{R"({"method":"getSensorIdList","traceId":"T","data":{"accountId":"A"}})"}));
}

// The printed list is kept between requests and lent to each answer: every answer is
// whole, and a change of the table (a reading, a sensor added or gone) shows at once.
TEST_F(HubMethods, get_subdev_data_answers_follow_every_change_of_the_table) {
  ASSERT_EQ(send(ADD_S1), 0);
  // Sends one request and returns the answer without its head, so answers with different trace ids
  // can be compared. It returns a text, so it has to use EXPECT: a failing ASSERT can only leave a
  // function that returns nothing.
  const auto list_of = [this](const char *trace) {
    clear();
    EXPECT_EQ(send(std::string(R"({"method":"getSubdevData","traceId":")") + trace + R"(","data":{}})"), 0);
    const std::string head = std::string(R"({"traceId":")") + trace + R"(","code":0,"method":"getSubdevData",)";
    EXPECT_EQ(acks.size(), 1u);
    // The empty check comes first and keeps acks[0] from being read when no answer came.
    return acks.empty() || acks[0].rfind(head, 0) != 0 ? std::string("(no answer)") : acks[0].substr(head.size());
  };
  // The expected text of s-1 with %T where the temperature goes; the other members stay the same
  // through the test.
  const std::string s1 = R"({"deviceId":"s-1","deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA","virtual":1,)"
                         R"("onlineStatus":0,"tempInF":%T,"humidity":0,"battery":0,"version":"","deviceName":"Hall",)"
                         R"("zigbeeMac":"zb-1","tempUnit":0})";
  // Works on a copy, so the mark is still in s1 for the next temperature.
  const auto with_temp = [&s1](const char *t) {
    std::string s = s1;
    return s.replace(s.find("%T"), 2, t);
  };
  const std::string one = R"("result":{"deviceList":[)" + with_temp("0") + "]}}";
  EXPECT_EQ(list_of("g1"), one);
  EXPECT_EQ(list_of("g2"), one);  // the kept list, still whole after the first answer went
  // Changed in memory, with no message that could announce it, so the kept text has to be compared
  // with the table itself.
  sensor("s-1")->tempInF = 70.5;
  EXPECT_EQ(list_of("g3"), R"("result":{"deviceList":[)" + with_temp("70.5") + "]}}");
  add_sensor("s-2", "zb-2");
  const std::string two = list_of("g4");
  EXPECT_NE(two.find(R"("deviceId":"s-2")"), std::string::npos);
  // s-1 is still first with its reading, and the comma after it shows that s-2 follows in the same
  // list.
  EXPECT_EQ(two.rfind(R"("result":{"deviceList":[)" + with_temp("70.5") + ",", 0), 0u);
  ASSERT_EQ(send(R"({"method":"deleteSensorNotify","data":{"deviceId":"s-2"}})"), 0);
  EXPECT_EQ(list_of("g5"), R"("result":{"deviceList":[)" + with_temp("70.5") + "]}}");
  ASSERT_EQ(send(R"({"method":"deleteSensorNotify","data":{"deviceId":"s-1"}})"), 0);
  // With the last sensor gone, the list is empty but still there.
  EXPECT_EQ(list_of("g6"), R"("result":{"deviceList":[]}})");
}

TEST_F(HubMethods, temperature_unit_goes_to_the_sensor_unchanged_and_is_stored) {
  ASSERT_EQ(send(ADD_S1), 0);
  clear();
  // The unit goes to the network as the same number that came in, addressed to the sensor's Zigbee
  // id.
  ASSERT_EQ(send(R"({"method":"adjustSensorTempUnit","traceId":"u","data":{"deviceId":"s-1","tempUnit":1}})"), 0);
  EXPECT_EQ(zbnets, (std::vector<std::string>{
                        R"({"deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA","subDeviceId":"zb-1",)"
                        R"("method":"callService","data":{"service":"setZbTempUnit","intPara":{"tempUnit":1}}})"}));
  EXPECT_EQ(sensor("s-1")->tempUnit, 1);
  EXPECT_NE(store_text(SENSOR).find(R"("tempUnit":	1)"), std::string::npos);
  // This method has no reply on success, unlike adding and deleting a sensor.
  EXPECT_TRUE(acks.empty());
  // A unit that is no number, an unknown device, the hub: nothing goes out.
  clear();
  const std::string before = store_snapshot();
  // A unit that is no number is passed over, not refused: the code is 0, but nothing is sent or
  // stored.
  EXPECT_EQ(send(R"({"method":"adjustTempUnit","data":{"deviceId":"s-1","tempUnit":"F"}})"), 0);
  EXPECT_EQ(send(R"({"method":"adjustTempUnit","data":{"deviceId":"s-9","tempUnit":0}})"), SERVICE_ERR_PARAM);
  // The hub's id is refused before the other members are used. The unchanged store shows that the
  // accountId in the message was not written to the hub.
  EXPECT_EQ(send(R"({"method":"adjustTempUnit","data":{"deviceId":")" + hub_id() + R"(","accountId":"evil"}})"),
            SERVICE_ERR_PARAM);
  EXPECT_EQ(send(R"({"method":"adjustTempUnit","data":{"tempUnit":0}})"), SERVICE_ERR_OTHER);
  EXPECT_TRUE(zbnets.empty());
  EXPECT_EQ(store_snapshot(), before);
}

// Fixture for the resets that end in a reboot: it puts a harmless program in the place of the real
// one and counts its runs.
class HubReset : public HubMethods {
 protected:
  std::string bin;
  std::string saved_path;
  void SetUp() override {
    HubMethods::SetUp();
    // A stand-in "reboot" first and alone on PATH: the host's is never run.
    bin = state_dir + "/bin";
    std::filesystem::create_directories(bin);
    // The script adds a line to a file named after itself, here bin/reboot.log. It works with PATH
    // reduced to this directory because the shell is named by its full path and echo is built into
    // it. The temporary stream closes, and so writes out the script, at the end of this statement.
    std::ofstream(bin + "/reboot") << "#!/bin/sh\necho reboot >> \"$0.log\"\n";
    // Without the execute permission the script would not be run and the count would stay at 0.
    std::filesystem::permissions(bin + "/reboot", std::filesystem::perms::owner_all);
    // Kept as a copy, since the text getenv points to may change with the setenv below.
    saved_path = getenv("PATH") != nullptr ? getenv("PATH") : "";
    setenv("PATH", bin.c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", saved_path.c_str(), 1);
    HubMethods::TearDown();
  }
  // One line in the log is one run. If the script has not run there is no log; reading then ends
  // at once and the result is 0.
  int reboots() const {
    std::ifstream in(bin + "/reboot.log");
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      ++n;
    }
    return n;
  }
};

TEST_F(HubReset, reset_types_5_and_10_are_refused_others_ignored) {
  ASSERT_EQ(send(ADD_S1), 0);
  clear();
  // Types 5 and 10 are refused with an error, type 3 is accepted and does nothing, and a number
  // given as text is refused. In none of these cases is s-1 lost or the reboot run.
  EXPECT_EQ(send(R"({"method":"resetDevice","data":{"resetType":5}})"), SERVICE_ERR_OTHER);
  EXPECT_EQ(send(R"({"method":"resetDevice","data":{"resetType":10}})"), SERVICE_ERR_OTHER);
  EXPECT_EQ(send(R"({"method":"resetDevice","data":{"resetType":3}})"), 0);
  EXPECT_EQ(send(R"({"method":"resetDevice","data":{"resetType":"80"}})"), SERVICE_ERR_OTHER);
  EXPECT_NE(zonekeeper_find_device_safe(SENSOR, "s-1"), nullptr);
  EXPECT_TRUE(acks.empty() && zbnets.empty());
  EXPECT_EQ(reboots(), 0);
}

TEST_F(HubReset, factory_reset_erases_tells_the_network_reboots_and_works_on) {
  ASSERT_EQ(send(ADD_S1), 0);
  // Gives the hub an account, so that its absence after the reset proves something.
  hub()->accountId[0] = 'A';
  clear();
  ASSERT_EQ(send(R"({"method":"resetDevice","traceId":"r","data":{"resetType":80}})"), 0);
  // One message for the whole network; s-1 does not get a delDevice of its own.
  EXPECT_EQ(
      zbnets,
      (std::vector<std::string>{R"({"deviceModel":"hub_ds","subDeviceId":"first","method":"delDevice","data":{}})"}));
  EXPECT_EQ(reboots(), 1);
  EXPECT_EQ(zonekeeper_find_device_safe(SENSOR, "s-1"), nullptr);
  // The sensors' store document is gone altogether, not just emptied of s-1.
  EXPECT_EQ(store_text(SENSOR), "");
  ASSERT_NE(p_gw_node, nullptr);  // the default hub again, with its timers and its reqWifiInfo
  EXPECT_STREQ(p_gw_node->subDeviceId, ZK_DEFAULT_HUB_ID);
  EXPECT_EQ(hub()->accountId[0], '\0');
  // The request is that of the newly made hub. There is no notifySubdevDel, so the cloud is not
  // told of s-1 by this path.
  EXPECT_EQ(norm(reports), (std::vector<std::string>{R"({"method":"reqWifiInfo","traceId":"T","data":{}})"}));
  // Deleting the timer gives 0 just when it existed, so this line both checks and removes it.
  EXPECT_EQ(zonekeeper_task_del_timer(("hub_ds/" + hub_id() + "/manage subdevice").c_str()), 0);
}

TEST_F(HubMethods, wifi_drop_marks_virtual_sensors_offline_and_closes_the_network_recovery_resyncs) {
  ASSERT_EQ(send(ADD_S1), 0);
  sensor("s-1")->onlineStatus = 1;  // a virtual sensor the cloud had online
  clear();
  // The code means that no server has the method; the work is done by a subscription, whose result
  // does not show in this code.
  ASSERT_EQ(send(R"({"method":"syncWifiInfo","traceId":"w","data":{"status":1,"ssid":"home"}})"),
            SERVICE_ERR_NO_METHOD);
  EXPECT_EQ(hub()->wifiStatus, 1);
  EXPECT_STREQ(hub()->wifiSSID, "home");
  EXPECT_EQ(sensor("s-1")->onlineStatus, 0);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find(R"("method":"reportSubdevData")"), std::string::npos);
  // This message carries the hub's own id, while the list push uses the fixed id "first".
  EXPECT_EQ(zbnets,
            (std::vector<std::string>{R"({"deviceModel":"hub_ds","subDeviceId":")" + hub_id() +
                                      R"(","method":"callService","data":{"service":"CloseNet","intPara":{}}})"}));
  EXPECT_NE(store_text("hub_ds").find(R"("wifiStatus":	1)"), std::string::npos);
  clear();
  // The status goes from 1 back to 0, and this change brings the list push to the network and the
  // question for the cloud's id list. An id list answer can then bring the table up to date.
  ASSERT_EQ(send(R"({"method":"syncWifiInfo","traceId":"w","data":{"status":0}})"), SERVICE_ERR_NO_METHOD);
  ASSERT_EQ(zbnets.size(), 1u);
  EXPECT_NE(zbnets[0].find(R"("service":"syncDevice")"), std::string::npos);
  EXPECT_EQ(norm(reports),
            (std::vector<std::string>{R"({"method":"getSensorIdList","traceId":"T","data":{"accountId":""}})"}));
}

TEST_F(HubMethods, a_new_account_drops_the_network_devices_and_asks_with_the_new_id) {
  clear();
  // The hub had no account, so acc-2 is a change. The devices of the old account are dropped from
  // the network, and the request already carries the new id, so the account has to be stored
  // before the request is built.
  ASSERT_EQ(send(R"({"method":"syncAccountInfo","traceId":"s","data":{"accountId":"acc-2","userName":"u"}})"),
            SERVICE_ERR_NO_METHOD);
  EXPECT_EQ(zbnets, (std::vector<std::string>{R"({"deviceModel":"hub_ds","subDeviceId":")" + hub_id() +
                                              R"(","method":"delDevice","data":{}})"}));
  EXPECT_EQ(norm(reports),
            (std::vector<std::string>{R"({"method":"getSensorIdList","traceId":"T","data":{"accountId":"acc-2"}})"}));
  EXPECT_STREQ(hub()->userName, "u");
  clear();
  // The same account once more is no change, so nothing is dropped or asked for, although the
  // message comes under another method.
  ASSERT_EQ(send(R"({"method":"getUserInfoSimple","traceId":"s","data":{"accountId":"acc-2"}})"),
            SERVICE_ERR_NO_METHOD);
  EXPECT_TRUE(zbnets.empty() && reports.empty());
  // An answer form of the same subscription (result instead of data).
  ASSERT_EQ(send(R"({"method":"getUserInfoSimple","traceId":"s","result":{"nickName":"n"}})"), SERVICE_ERR_NO_METHOD);
  EXPECT_STREQ(hub()->nickName, "n");
}

TEST_F(HubMethods, product_test_start_stops_the_list_push_and_starts_the_network_test) {
  clear();
  send(R"({"method":"setProductTestStatus","data":{"productTestStatus":0}})");
  // A status of 0 starts the test. The exact comparison also shows that no list push went out with
  // it.
  EXPECT_EQ(zbnets, (std::vector<std::string>{R"({"deviceModel":"hub_ds","subDeviceId":"first","method":"callService",)"
                                              R"("data":{"service":"produceZigbee","intPara":{}}})"}));
  // -1 means there was no such timer to delete: the start of the test had already stopped the
  // regular list push, which could otherwise disturb the network under test.
  EXPECT_EQ(zonekeeper_task_del_timer(("hub_ds/" + hub_id() + "/manage NonSenseNet").c_str()), -1);
  clear();
  // An unknown number and a number given as text are both ignored. Read loosely, the text "0"
  // would have started the test again.
  send(R"({"method":"setProductTestStatus","data":{"productTestStatus":7}})");
  send(R"({"method":"setProductTestStatus","data":{"productTestStatus":"0"}})");
  EXPECT_TRUE(zbnets.empty());
}

TEST_F(HubMethods, product_test_end_is_a_factory_reset_without_reboot) {
  ASSERT_EQ(send(ADD_S1), 0);
  clear();
  send(R"({"method":"setProductTestStatus","data":{"productTestStatus":2}})");
  // The same message as for a factory reset by resetDevice with type 80.
  EXPECT_EQ(
      zbnets,
      (std::vector<std::string>{R"({"deviceModel":"hub_ds","subDeviceId":"first","method":"delDevice","data":{}})"}));
  EXPECT_EQ(zk_subdevice_count(), 0);
  // The hub is made anew by the reset, and the request below shows that it takes messages again.
  ASSERT_NE(p_gw_node, nullptr);
  EXPECT_EQ(send(R"({"method":"getSubdevData","traceId":"g","data":{}})"), 0);  // works on
}

TEST_F(HubMethods, ncp_restart_pushes_the_list_marks_zigbee_sensors_virtual_and_stores_hub_data) {
  ASSERT_EQ(send(ADD_S1), 0);
  // Makes the sensor a real Zigbee one first; newly added it is virtual, and the change caused by
  // the restart could not be seen.
  send(
      R"({"method":"propertyNotify","deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA","subDeviceId":"zb-1","data":{"online":true}})");
  ASSERT_EQ(sensor("s-1")->isVirtual, 0);
  clear();
  send(
      R"({"method":"restartNotify","traceId":"n","data":{"zigbeeVersion":"7.1","zigbeeChannel":15,"zigbeePanID":4660}})");
  // After the restart the earlier contact no longer counts, so the sensor is virtual and offline
  // until it reports again.
  EXPECT_EQ(sensor("s-1")->isVirtual, 1);
  EXPECT_EQ(sensor("s-1")->onlineStatus, 0);
  ASSERT_FALSE(zbnets.empty());
  // The list is the first thing sent to the restarted co-processor, which needs to be told its
  // devices again.
  EXPECT_NE(zbnets[0].find("syncDevice"), std::string::npos);
  EXPECT_STREQ(hub()->zigbeeVersion, "7.1");
  EXPECT_EQ(hub()->zigbeeChannel, 15);
  EXPECT_EQ(hub()->zigbeePanID, 4660);
  EXPECT_NE(store_text("hub_ds").find(R"("zigbeePanID":	4660)"), std::string::npos);
}

TEST_F(HubMethods, wifi_info_answer_makes_the_thermostat_sensor_then_refreshes_it) {
  clear();
  const std::string ans = R"({"cid":"ts-1","configModel":"ZK_HUBX_THC_QRN-B807D-XNA_NA"})";
  // Answers the request from the start-up, which is still open; clear just empties the captured
  // messages.
  ASSERT_EQ(answer("reqWifiInfo", ans), 0);
  const sensor_priv_t *p = sensor("ts-1", THERMOSTAT);
  ASSERT_NE(p, nullptr);
  // The thermostat's own sensor is not virtual and is online from the beginning, with a fixed name
  // and no wait for a Zigbee report.
  EXPECT_EQ(p->masterSensor, 1);
  EXPECT_EQ(p->isVirtual, 0);
  EXPECT_EQ(p->onlineStatus, 1);
  EXPECT_STREQ(p->deviceName, "localSensor");
  EXPECT_STREQ(p->connectionStatus, "online");
  EXPECT_EQ(hub()->subDeviceNumber, 1);
  // Compared with the notice for a Zigbee sensor, version, zigbeeMac and tempUnit are missing, and
  // the battery is given as 100.
  EXPECT_EQ(norm(reports),
            (std::vector<std::string>{
                R"({"method":"notifyAddSubdeviceSuccess","traceId":"T","data":{"virtual":0,)"
                R"("onlineStatus":1,"tempInF":0,"humidity":0,"battery":100,)"
                R"("deviceName":"localSensor","deviceId":"ts-1","deviceModel":"ZK_HUBX_THC_QRN-B807D-XNA_NA"}})"}));
  // Asked again (a sync may carry cid too): refreshed, not counted twice.
  morbex_exec_request_callback("hub_ds", hub_id().c_str(), "reqWifiInfo", nullptr);
  ASSERT_EQ(answer("reqWifiInfo", ans), 0);
  // The same cid again finds the sensor that is already there, so the count stays at 1.
  EXPECT_EQ(hub()->subDeviceNumber, 1);
  // Answers that name the hub model or no usable cid make no device.
  for (const char *result :
       {R"({"cid":"h","configModel":"hub_ds"})", R"({"cid":"","configModel":"ZK_HUBX_THC_QRN-B807D-XNA_NA"})",
        R"({"configModel":"ZK_HUBX_THC_QRN-B807D-XNA_NA"})", R"({"cid":"c2"})"}) {
    SCOPED_TRACE(result);
    // Opens a request for the row, so that the refusal comes from the content of the answer and
    // not from a missing request.
    morbex_exec_request_callback("hub_ds", hub_id().c_str(), "reqWifiInfo", nullptr);
    EXPECT_NE(answer("reqWifiInfo", result), 0);
  }
  EXPECT_EQ(zk_subdevice_count(), 1);
}

// Calls the handler directly, and changes one condition at a time: no account, the placeholder
// UNKNOW, a real account, and a real account with the link down.
TEST_F(HubMethods, nonsense_net_tick_pushes_the_list_only_with_an_account_and_a_link) {
  clear();
  manage_nonsense_net_tick(ZK_TIMER_EXPIRED, nullptr);
  std::strcpy(hub()->accountId, "UNKNOW");
  manage_nonsense_net_tick(ZK_TIMER_EXPIRED, nullptr);
  EXPECT_TRUE(zbnets.empty());
  // With a real account and the link up, the next tick sends the single push of this test.
  std::strcpy(hub()->accountId, "acc-1");
  manage_nonsense_net_tick(ZK_TIMER_EXPIRED, nullptr);
  EXPECT_EQ(zbnets.size(), 1u);
  hub()->wifiStatus = 1;
  manage_nonsense_net_tick(ZK_TIMER_EXPIRED, nullptr);
  // The event for a deleted timer is no tick, so the handler sends nothing for it. The size of 1
  // below is still the push from before.
  manage_nonsense_net_tick(ZK_TIMER_DELETED, nullptr);
  EXPECT_EQ(zbnets.size(), 1u);
}

}  // namespace
