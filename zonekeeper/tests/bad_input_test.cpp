// Bad input on zonekeeper's queue: every row is logged and changes nothing — no
// device, no store document, no message but an error acknowledgement.
#include "devices.h"
#include "zk_fixture.h"

namespace {

using namespace zk_test;

// The length is exact, so rows and tests can state a size just at or just past a field's limit.
std::string big(size_t n, char c = 'x') { return std::string(n, c); }

// The comma goes in front of an item, except the first, so no trailing comma can appear: n = 2
// gives ["n-0","n-1"] and n = 0 gives [].
std::string many_ids(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    s += (i ? ",\"n-" : "\"n-") + std::to_string(i) + "\"";
  }
  return s + "]";
}

// Repeats one item text n times. The text is pasted in unescaped, so it has to be valid JSON by
// itself.
std::string many_items(int n, const char *item) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    // One side of the + has to be a std::string, since two plain char pointers cannot be added.
    s += (i ? "," : "") + std::string(item);
  }
  return s + "]";
}

// Rows name s-1 and zb-1, which the fixture's SetUp creates, so a handler that took a bad value
// would find a real device to change. The rows are sent one after another to the same running
// state; a new row must therefore also be one that leaves everything as it was.
std::vector<std::string> bad_messages() {
  // Members without the outer braces: a row puts "{" in front and goes on with a comma. The
  // deviceModel member makes the message go to the dispatcher for addressed devices.
  const std::string sensor_addr = R"("deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA","subDeviceId":"zb-1")";
  // 3 + 38 = 41 characters. A lookup that compared just the beginning would take it for s-1.
  const std::string id41 = "s-1" + big(38, '1');  // starts like a real id, does not fit the field
  return {
      "",
      "garbage",
      "{",
      "[{\"method\":\"addSensorNotify\"}]",
      "null",
      "{\"method\":\"" + big(8191) + "\",\"data\":{}}",
      "{\"method\":\"getSubdevData\",\"traceId\":\"" + big(8100) + "\",\"result\":{}}",
      // wrong types
      R"({"method":"addSensorNotify","data":[1,2,3]})",
      R"({"method":"addSensorNotify","data":"s-1"})",
      R"({"method":"addSensorNotify","data":null})",
      R"({"method":["addSensorNotify"],"data":{}})",
      R"({"method":"deleteSensorNotify","data":{"deviceId":["s-1"]}})",
      R"({"method":"deleteSensorNotify","data":{"deviceId":1}})",
      R"({"method":"resetDevice","data":{"resetType":"80"}})",
      R"({"method":"resetDevice","data":{"resetType":[80]}})",
      R"({"method":"setProductTestStatus","data":{"productTestStatus":"2"}})",
      R"({"method":"reportRoutinesSensorList","data":{"deviceList":{"a":1}}})",
      R"({"method":"syncWifiInfo","data":{"status":"down","accountId":7}})",
      "{" + sensor_addr + R"(,"method":"propertyNotify","data":{"online":"yes","temp":"hot","battery":[1]}})",
      "{" + sensor_addr + R"(,"method":"propertyNotify","data":{"connectionStatus":5}})",
      "{" + sensor_addr + R"(,"method":"propertyNotify","data":[1]})",
      R"({"deviceModel":7,"subDeviceId":"zb-1","method":"propertyNotify","data":{"temp":1}})",
      R"({"deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA","subDeviceId":{"id":1},"method":"propertyNotify","data":{"temp":1}})",
      // ids and texts longer than their fields
      R"({"method":"addSensorNotify","data":{"deviceId":")" + big(8191) +
          R"(","configModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA"}})",
      R"({"method":"deleteSensorNotify","data":{"deviceId":")" + id41 + R"("}})",
      R"({"method":"adjustTempUnit","data":{"deviceId":")" + id41 + R"(","tempUnit":1}})",
      R"({"deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA","subDeviceId":"zb-1)" + big(8000) +
          R"(","method":"propertyNotify","data":{"temp":1}})",
      "{" + sensor_addr + R"(,"method":"propertyNotify","data":{"deviceName":")" + big(8191) + R"("}})",
      R"({"method":"syncAccountInfo","data":{"accountId":")" + big(8191) + R"("}})",
      // arrays of thousands of items
      R"({"method":"reportRoutinesSensorList","data":{"deviceList":)" + many_ids(5000) + "}}",
      R"({"method":"getSensorBizData","traceId":"b","result":{"bizDataList":)" +
          many_items(5000, R"({"deviceId":"nobody","temp":1})") + "}}",
      R"({"method":"getSensorInfoList","traceId":"b","result":{"sensorInfoList":)" +
          many_items(5000, R"({"deviceId":"x","configModel":"hub_ds"})") + "}}",
      R"({"method":"addSensorNotify","data":{"deviceId":)" + many_ids(3000) + "}}",
      // unknown methods and models
      R"({"method":"noSuchMethod","data":{"deviceId":"s-1"}})",
      R"({"method":"noSuchMethod","result":{"deviceId":"s-1"}})",
      R"({"deviceModel":"no-such-model","subDeviceId":"zb-1","method":"propertyNotify","data":{"temp":1}})",
      R"({"deviceModel":"hub_ds","subDeviceId":"zb-1","method":"propertyNotify","data":{"temp":1}})",
      R"({"method":"addSensorNotify","data":{"deviceId":"new","configModel":"hub_ds"}})",
      R"({"method":"addSensorNotify","data":{"deviceId":"new","configModel":"no-such-model"}})",
      // replies to requests never sent (methods without a subscription of the same name)
      R"({"method":"reqWifiInfo","traceId":"r","result":{"cid":"c-9","configModel":"ZK_HUBX_THC_QRN-B807D-XNA_NA"}})",
      R"({"method":"getSensorIdList","traceId":"r","result":{"deviceIdList":["other"]}})",
      R"({"method":"getSensorListOfHome","traceId":"r","result":{"sensorInfoList":[]}})",
      R"({"method":"getSubdevData","traceId":"r","result":{"deviceList":[]}})",
      R"({"deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA","subDeviceId":"zb-1","method":"propertyNotify","result":{"temp":1}})",
  };
}

// Fixture with state worth damaging: one online sensor with a reading and a name, and a hub with
// an account. With zeroed records, a handler that wrote zeros or empty texts would go unnoticed.
class BadInput : public Zonekeeper {
 protected:
  void SetUp() override {
    Zonekeeper::SetUp();
    stop_hub_ticks();
    // This request has to be over before the rows are sent. One of them carries a reqWifiInfo
    // result, which is a reply to nothing just while no such request is open.
    expire_due(3000);  // the start-up reqWifiInfo ends unanswered
    add_sensor("s-1", "zb-1");
    // The message names the sensor by its Zigbee id zb-1; s-1 is the id used in hub()-side
    // messages such as deleteSensorNotify.
    send(R"({"method":"propertyNotify","deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA","subDeviceId":"zb-1",)"
         R"("data":{"online":true,"temp":70.0,"deviceName":"Hall"}})");
    // Written straight into the record. Sending syncAccountInfo instead would also send delDevice
    // to the network and ask the cloud for the id list.
    std::strcpy(hub()->accountId, "acc-1");
    // The account was set by hand in memory, so the hub is saved here too; the snapshot taken by
    // the test then starts from the same account.
    zonekeeper_uci_add_device(&zk_hub_head, p_gw_node);
    clear();
  }
};

// The reference copies are taken once, before the loop, so small changes that add up over several
// rows show as well as a change made by one row.
TEST_F(BadInput, every_queue_text_is_logged_and_changes_nothing) {
  const std::string store = store_snapshot();
  sensor_priv_t before;
  // Copied as bytes, because the check below is a memcmp: a plain struct assignment need not carry
  // over the padding between the fields.
  std::memcpy(&before, sensor("s-1"), sizeof before);
  hub_priv_t hub_before;
  std::memcpy(&hub_before, hub(), sizeof hub_before);
  for (const std::string &text : bad_messages()) {
    // Rows reach 8000 characters and more, so a failure message shows the first 120, enough to
    // tell which row it was.
    SCOPED_TRACE(text.substr(0, 120));
    clear();
    send(text);
    // The text after << is evaluated just when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(reports.empty()) << reports.front().substr(0, 200);
    EXPECT_TRUE(zbnets.empty()) << zbnets.front().substr(0, 200);
    // A row without an acknowledgement passes too; what is ruled out is an answer that reports
    // success.
    for (const std::string &ack : acks) {  // only error acknowledgements go back
      EXPECT_EQ(ack.find(R"("code":0)"), std::string::npos) << ack;
    }
    EXPECT_EQ(store_snapshot(), store);
    // The one is s-1; the hub is not part of this count.
    EXPECT_EQ(zk_subdevice_count(), 1);
    // ASSERT and not EXPECT, since the memcmp below reads through this pointer. A failure here
    // ends the test with the remaining rows unsent.
    ASSERT_NE(sensor("s-1"), nullptr);
    EXPECT_EQ(std::memcmp(sensor("s-1"), &before, sizeof before), 0);
    ASSERT_NE(p_gw_node, nullptr);
    EXPECT_EQ(std::memcmp(hub(), &hub_before, sizeof hub_before), 0);
    EXPECT_EQ(zk_pending_count(), 0);
  }
}

// The ids i-0 to i-2999 all differ, so the small final count comes from the bound and not from
// repeated items.
TEST_F(BadInput, thousands_of_info_items_add_no_more_than_the_table_holds) {
  std::string items = "[";
  for (int i = 0; i < 3000; ++i) {
    items += (i ? "," : "") + std::string(R"({"deviceId":"i-)") + std::to_string(i) +
             R"(","configModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA"})";
  }
  items += "]";
  // A push of the list (the getSensorInfoList subscription) is handled, bounded.
  send(R"({"method":"getSensorInfoList","traceId":"p","result":{"sensorInfoList":)" + items + "}}");
  // The added 1 is s-1 from SetUp: this list adds sensors but does not drop those it leaves out,
  // unlike the answer to getSensorListOfHome.
  EXPECT_EQ(zk_subdevice_count(), 1 + ZK_LIST_ITEMS_MAX);
  EXPECT_LE(zk_subdevice_count(), ZK_SUBDEVICE_MAX);
}

TEST_F(BadInput, a_text_longer_than_its_field_is_skipped_not_cut) {
  // The restart is news whatever its data: only the member that does not fit is left out.
  send(R"({"method":"restartNotify","data":{"zigbeeVersion":")" + big(8191) + R"(","zigbeeChannel":11}})");
  EXPECT_STREQ(hub()->zigbeeVersion, "");
  EXPECT_EQ(hub()->zigbeeChannel, 11);
  // Thirty characters are refused and the old account stays, while userName from the same message
  // is still taken.
  send(R"({"method":"syncAccountInfo","data":{"accountId":")" + big(30, 'a') + R"(","userName":"u"}})");
  EXPECT_STREQ(hub()->accountId, "acc-1");
  EXPECT_STREQ(hub()->userName, "u");
  // One character less is accepted: 29 characters and the terminating zero make 30 bytes. The
  // comparison below is with the full text, so a lost last character would show.
  send(R"({"method":"syncAccountInfo","data":{"accountId":")" + big(29, 'a') + R"("}})");
  EXPECT_EQ(std::string(hub()->accountId), big(29, 'a'));
}

TEST_F(BadInput, a_cut_id_never_names_an_existing_device) {
  const std::string id41 = "s-1" + big(38, '1');
  // The error code shows the id was refused as a whole; shortened or compared by its beginning, it
  // could have deleted s-1.
  EXPECT_EQ(send(R"({"method":"deleteSensorNotify","data":{"deviceId":")" + id41 + R"("}})"), SERVICE_ERR_OTHER);
  EXPECT_NE(sensor("s-1"), nullptr);
  // The same in a cloud id list: not a device id, so s-1 is not kept by it either.
  send(R"({"method":"getSubdevData","traceId":"g","data":{}})");
  // "other" keeps the list from being empty of usable ids. An empty list deletes nothing, so
  // without it the check on s-1 below would not prove anything.
  answer("getSensorIdList", R"({"deviceIdList":[")" + id41 + R"(","other"]})");
  EXPECT_EQ(sensor("s-1"), nullptr);
  EXPECT_EQ(zk_pending_count(), 0);  // "other" went out in the first batch
}

}  // namespace
