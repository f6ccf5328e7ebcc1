// Sensor reports: the record builders, the change processing with its clamps and
// rules, history, the thermostat's own readings.
#include "device_store.h"
#include "devices.h"
#include "sensor_report.h"
#include "service_notify.h"
#include "service_time.h"
#include "zk_fixture.h"
#include "zk_json.h"

namespace {

using namespace zk_test;

// Takes ownership of j: the tree is freed here, so a builder's result can be passed straight in
// and must not be used afterwards. A null tree prints as "null", so a builder that fails shows up
// as a text mismatch instead of a crash.
std::string print_take(cJSON *j) {
  char *t = cJSON_PrintUnformatted(j);
  std::string s = t != nullptr ? t : "null";
  cJSON_free(t);
  cJSON_Delete(j);
  return s;
}

// The data argument is pasted in unquoted, so it must itself be valid JSON. The id is the
// Zigbee-side one ("zb-1"), while the tests read the record back under its cloud id ("s-1"). The
// trace id "p" is not a number, so no seconds can be derived from it.
std::string prop_notify(const std::string &zigbee_id, const std::string &data) {
  return R"({"method":"propertyNotify","deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA","subDeviceId":")" + zigbee_id +
         R"(","traceId":"p","data":)" + data + "}";
}

using SensorReport = Zonekeeper;

TEST_F(SensorReport, builders_give_the_member_order_of_each_report) {
  add_sensor("s-1", "zb-1");
  device_node_t *n = zonekeeper_find_device_safe(SENSOR, "s-1");
  sensor_priv_t *p = zk_sensor_priv(n);
  p->tempInF = 70.5;
  p->humidity = 41;
  p->battery = 88;
  // The field is an unsigned byte, so -61 is held as 195 (256 - 61). The status report below has
  // to turn it back into "-61 dBm".
  p->GW_RX_RSSI = -61;
  std::strcpy(p->deviceName, "Hall");
  service_msg_t r{};
  // Milliseconds: 1700000000123 / 1000 gives the 1700000000 expected below as serialNumber and
  // recordAtInSec.
  std::strcpy(r.traceId, "1700000000123");
  // The data, status, history and name reports are still expected to carry their own method names
  // while the record holds this service.
  std::strcpy(r.service, "notifySubdevDel");
  // The run of members shared by the data, status and addition reports. The data and addition
  // reports put virtual and onlineStatus before it; the status report leaves those two out.
  const std::string props =
      R"("tempInF":70.5,"humidity":41,"battery":88,"version":"","deviceName":"Hall","zigbeeMac":"zb-1","tempUnit":0)";
  EXPECT_EQ(print_take(zk_build_device_data_report(n, &r)),
            R"({"method":"reportSubdevData","traceId":"1700000000123","data":{"virtual":1,"onlineStatus":0,)" + props +
                R"(,"deviceId":"s-1","deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA"}})");
  EXPECT_EQ(
      print_take(zk_build_sensor_status_report(n, &r)),
      R"({"method":"reportSensorStatus","traceId":"1700000000123","data":{"deviceId":"s-1","serialNumber":1700000000,)"
      R"("gatewayType":"1","rssi":"-61 dBm","recordAtInSec":1700000000,"configModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA",)" +
          props + "}}");
  // With masterSensor set, gatewayType changes from "1" to "0" and the rssi member disappears
  // entirely, although GW_RX_RSSI still holds its value.
  p->masterSensor = 1;
  EXPECT_EQ(
      print_take(zk_build_sensor_status_report(n, &r)),
      R"({"method":"reportSensorStatus","traceId":"1700000000123","data":{"deviceId":"s-1","serialNumber":1700000000,)"
      R"("gatewayType":"0","recordAtInSec":1700000000,"configModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA",)" +
          props + "}}");
  // The reading's own serialNumber 5 must not survive: the report replaces it with the seconds of
  // the trace id.
  cJSON *history = cJSON_Parse(R"({"temp":70.1,"hum":40,"serialNumber":5})");
  EXPECT_EQ(
      print_take(zk_build_history_report(n, &r, history)),
      R"({"method":"reportHistoryTempAndHumidity","traceId":"1700000000123","data":{"deviceId":"s-1",)"
      R"("configModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA","historyData":[{"temp":70.1,"hum":40,"serialNumber":1700000000}]}})");
  // The caller still owns the history object after the build, so the builder must not attach it to
  // the tree that print_take frees; that would free it twice.
  cJSON_Delete(history);
  EXPECT_EQ(print_take(zk_build_name_change_report(n, &r)),
            R"({"method":"notifySubdevNameChange","traceId":"1700000000123","data":{"deviceId":"s-1",)"
            R"("deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA","deviceName":"Hall"}})");
  EXPECT_EQ(print_take(zk_build_removal_report(n, &r)),
            R"({"method":"notifySubdevDel","traceId":"1700000000123","data":{"deviceId":"s-1"}})");
  std::strcpy(r.service, "notifyAddSubdeviceSuccess");
  // An empty trace id drops the traceId member from the report instead of sending an empty string.
  r.traceId[0] = '\0';
  EXPECT_EQ(print_take(zk_build_addition_report(n, &r)),
            R"({"method":"notifyAddSubdeviceSuccess","data":{"virtual":1,"onlineStatus":0,)" + props +
                R"(,"deviceId":"s-1","deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA"}})");
}

TEST_F(SensorReport, trace_seconds_of_local_and_peer_ids) {
  // Read before the calls, so it is a lower bound for each row that falls back to the current
  // time.
  const long long now = static_cast<long long>(get_time_ms() / 1000);
  struct row {
    const char *trace;
    long long want;  // -1: the current time
  };
  // Whole-number division makes "999" give 0, and 0 is a real result, not a sign of failure.
  // Empty, non-numeric, partly numeric, negative and overflowing ids all fall back to the clock.
  for (const row &r : {row{"1700000000123", 1700000000}, row{"999", 0}, row{"0", 0}, row{"abc", -1}, row{"", -1},
                       row{"12x", -1}, row{"-5", -1}, row{"99999999999999999999999", -1}}) {
    SCOPED_TRACE(r.trace);
    service_msg_t m{};
    std::strcpy(m.traceId, r.trace);
    const long long s = zk_trace_seconds(&m);
    if (r.want >= 0) {
      EXPECT_EQ(s, r.want);
    } else {
      EXPECT_GE(s, now);
      EXPECT_LE(s, now + 5);
    }
  }
}

TEST_F(SensorReport, readings_are_clamped_and_the_zigbee_sensor_reports_data_and_status) {
  add_sensor("s-1", "zb-1");
  clear();
  // Two readings lie outside their limits: 120.0 is stored as 105 and -3 as 0. The online flag
  // also clears isVirtual, which is what lets the status report follow the data report.
  send(prop_notify("zb-1", R"({"online":true,"temp":120.0,"hum":-3,"battery":90,"GW_RX_RSSI":-70})"));
  const sensor_priv_t *p = sensor("s-1");
  EXPECT_DOUBLE_EQ(p->tempInF, 105.0);
  EXPECT_EQ(p->humidity, 0);
  EXPECT_EQ(p->isVirtual, 0);
  EXPECT_EQ(p->onlineStatus, 1);
  EXPECT_EQ(p->missedReports, 0);
  EXPECT_EQ(p->ticksSincePoll, 0);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[0].find(R"("method":"reportSubdevData")"), std::string::npos);
  EXPECT_NE(reports[0].find(R"("tempInF":105,"humidity":0,"battery":90)"), std::string::npos);
  EXPECT_NE(reports[1].find(R"("method":"reportSensorStatus")"), std::string::npos);
  EXPECT_NE(reports[1].find(R"("rssi":"-70 dBm")"), std::string::npos);
  // The store file is formatted JSON, with a tab after the colon. The search text holds that
  // literal tab, and replacing it with a space would make the search fail.
  EXPECT_NE(store_text(SENSOR).find(R"("tempInF":	105)"), std::string::npos);
  // The lower temperature limit mirrors the upper one: -300 becomes -105.
  send(prop_notify("zb-1", R"({"temp":-300})"));
  EXPECT_DOUBLE_EQ(sensor("s-1")->tempInF, -105.0);
  send(prop_notify("zb-1", R"({"hum":250})"));
  EXPECT_EQ(sensor("s-1")->humidity, 100);
}

// Readings alone wait for the store's next commit; a change of state does not.
TEST_F(SensorReport, readings_alone_are_written_by_the_next_commit_a_status_change_at_once) {
  add_sensor("s-1", "zb-1");
  // Brings the sensor online first, so that the next notification changes readings only and does
  // not count as a change of state.
  send(prop_notify("zb-1", R"({"online":true,"temp":70.0})"));
  stop_hub_ticks();
  send(prop_notify("zb-1", R"({"temp":71.5,"hum":40})"));
  EXPECT_DOUBLE_EQ(sensor("s-1")->tempInF, 71.5);
  // The record in memory already has 71.5 while the file does not: the write is waiting on a
  // timer, which expire_due then runs.
  EXPECT_EQ(store_text(SENSOR).find(R"("tempInF":	71.5)"), std::string::npos);
  expire_due(ZK_STORE_COMMIT_DELAY_MS);
  EXPECT_NE(store_text(SENSOR).find(R"("tempInF":	71.5)"), std::string::npos);
  // The state change writes the whole record, so the new temperature reaches the file with it and
  // no timer has to expire.
  send(prop_notify("zb-1", R"({"temp":72.5,"online":false})"));
  EXPECT_NE(store_text(SENSOR).find(R"("tempInF":	72.5)"), std::string::npos);
  EXPECT_NE(store_text(SENSOR).find(R"("onlineStatus":	0)"), std::string::npos);
}

TEST_F(SensorReport, going_offline_makes_the_sensor_virtual_and_is_reported) {
  add_sensor("s-1", "zb-1");
  send(prop_notify("zb-1", R"({"online":true,"temp":70.0})"));
  clear();
  send(prop_notify("zb-1", R"({"online":false})"));
  const sensor_priv_t *p = sensor("s-1");
  EXPECT_EQ(p->isVirtual, 1);
  EXPECT_EQ(p->onlineStatus, 0);
  ASSERT_EQ(reports.size(), 1u);  // data report only: a virtual sensor sends no status report
  EXPECT_NE(reports[0].find(R"("virtual":1,"onlineStatus":0)"), std::string::npos);
  EXPECT_NE(store_text(SENSOR).find(R"("onlineStatus":	0)"), std::string::npos);
}

TEST_F(SensorReport, a_name_only_change_sends_the_name_report_alone) {
  add_sensor("s-1", "zb-1");
  clear();
  zk_json_ptr payload(cJSON_Parse(R"({"deviceName":"Attic"})"));
  // Called directly, the callback looks the device up by cloud id, not by the Zigbee id used on
  // the bus. The payload stays owned by the test and is sent again below.
  EXPECT_EQ(morbex_exec_notify_callback(SENSOR, "s-1", "notifySubdevStatusChangeFormCloude", payload.get()), 0);
  EXPECT_EQ(norm(reports),
            (std::vector<std::string>{R"({"method":"notifySubdevNameChange","traceId":"T","data":{"deviceId":"s-1",)"
                                      R"("deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA","deviceName":"Attic"}})"}));
  EXPECT_STREQ(sensor("s-1")->deviceName, "Attic");
  clear();
  EXPECT_EQ(morbex_exec_notify_callback(SENSOR, "s-1", "notifySubdevStatusChangeFormCloude", payload.get()), 0);
  EXPECT_TRUE(reports.empty());  // nothing changed, nothing said
}

TEST_F(SensorReport, the_thermostat_own_sensor_never_sends_data_or_status_from_changes) {
  // Gives the thermostat its cloud id; from here on its record is found as "ts-1".
  answer("reqWifiInfo", R"({"cid":"ts-1","configModel":"ZK_HUBX_THC_QRN-B807D-XNA_NA"})");
  clear();
  zk_json_ptr payload(cJSON_Parse(R"({"temp":66.0,"hum":30,"connectionStatus":"offline"})"));
  EXPECT_EQ(morbex_exec_notify_callback(THERMOSTAT, "ts-1", "notifySubdevStatusChange", payload.get()), 0);
  EXPECT_EQ(morbex_exec_notify_callback(THERMOSTAT, "ts-1", "notifySubdevStatusChangeFormCloude", payload.get()), 0);
  EXPECT_TRUE(reports.empty());
  // The reading was still stored, so the missing reports do not come from a refused payload.
  EXPECT_DOUBLE_EQ(sensor("ts-1", THERMOSTAT)->tempInF, 66.0);
}

TEST_F(SensorReport, a_notification_for_an_unknown_device_calls_no_handler) {
  zk_json_ptr payload(cJSON_Parse(R"({"temp":66.0})"));
  EXPECT_EQ(morbex_exec_notify_callback(SENSOR, "nobody", "notifySubdevStatusChange", payload.get()),
            SERVICE_ERR_OTHER);
  // The device has to exist for the next two calls, so that they fail on the notification name and
  // on the null payload, not on the lookup.
  add_sensor("s-1", "zb-1");
  EXPECT_EQ(morbex_exec_notify_callback(SENSOR, "s-1", "noSuchNotify", payload.get()), SERVICE_ERR_OTHER);
  // The null payload is refused for this notification, not for all of them: test_statusChange is
  // called with null and succeeds.
  EXPECT_EQ(morbex_exec_notify_callback(SENSOR, "s-1", "notifySubdevStatusChange", nullptr), SERVICE_ERR_OTHER);
}

TEST_F(SensorReport, history_goes_up_with_its_serial_number) {
  add_sensor("s-1", "zb-1");
  clear();
  // The seconds are cut off, not rounded: 1700000001999 gives serial number 1700000001. The
  // message names the sensor by its Zigbee id, and the report must carry the cloud id.
  send(R"({"method":"zbReportHistory","deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA","subDeviceId":"zb-1",)"
       R"("traceId":"1700000001999","data":{"temp":69.5,"hum":44}})");
  EXPECT_EQ(reports,
            (std::vector<std::string>{R"({"method":"reportHistoryTempAndHumidity","traceId":"1700000001999",)"
                                      R"("data":{"deviceId":"s-1","configModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA",)"
                                      R"("historyData":[{"temp":69.5,"hum":44,"serialNumber":1700000001}]}})"}));
}

TEST_F(SensorReport, local_sensor_data_goes_to_the_first_thermostat_device_not_virtual) {
  answer("reqWifiInfo", R"({"cid":"ts-1","configModel":"ZK_HUBX_THC_QRN-B807D-XNA_NA"})");
  clear();
  // The built-in sensor is named by its cloud id on the device side too.
  EXPECT_STREQ(zonekeeper_find_device_safe(THERMOSTAT, "ts-1")->another_subDeviceId, "ts-1");
  send(R"({"method":"reportLocalSensorData","deviceModel":"ZK_HUBX_THC_QRN-B807D-XNA_NA","subDeviceId":"ts-1",)"
       R"("traceId":"l","data":{"temp":72.0,"hum":35}})");
  EXPECT_DOUBLE_EQ(sensor("ts-1", THERMOSTAT)->tempInF, 72.0);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find(R"("method":"reportSubdevData","traceId":"l")"), std::string::npos);
  EXPECT_EQ(store_text(THERMOSTAT).find(R"("tempInF":	72)"), std::string::npos);  // not persisted
  // Set directly on the record, so the same message that produced a report above now produces
  // none.
  sensor("ts-1", THERMOSTAT)->isVirtual = 1;
  clear();
  send(
      R"({"method":"reportLocalSensorData","deviceModel":"ZK_HUBX_THC_QRN-B807D-XNA_NA","subDeviceId":"ts-1","data":{"temp":1}})");
  EXPECT_TRUE(reports.empty());
}

TEST_F(SensorReport, the_test_status_change_wraps_its_readings) {
  add_sensor("s-1", "zb-1");
  sensor_priv_t *p = sensor("s-1");
  // Both values are picked to wrap on the first call: humidity goes from 100 to 0, and 99.5 goes
  // to 60 instead of 100.5. The second call shows the ordinary step of one, to 1 and 61.
  p->humidity = 100;
  p->tempInF = 99.5;
  clear();
  EXPECT_EQ(morbex_exec_notify_callback(SENSOR, "s-1", "test_statusChange", nullptr), 0);
  EXPECT_EQ(p->humidity, 0);
  EXPECT_DOUBLE_EQ(p->tempInF, 60.0);
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_EQ(morbex_exec_notify_callback(SENSOR, "s-1", "test_statusChange", nullptr), 0);
  EXPECT_EQ(p->humidity, 1);
  EXPECT_DOUBLE_EQ(p->tempInF, 61.0);
}

}  // namespace
