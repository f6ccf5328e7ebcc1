// Property conversion through the models' own rows, both ways, for every type code
// the models use: JSON member in, private record field, JSON value out.
#include "obj_model_property.h"
#include "peer_json.h"
#include "zk_fixture.h"

namespace {

using namespace zk_test;

struct conv_row {
  const char *model;
  const char *key;  // name or alias as the peer sends it
  const char *in;   // JSON value text
  const char *out;  // JSON value read back under the row's name ("" = refused, field unchanged)
};

std::string value_of(const char *model, const char *key, const device_node_t *node) {
  const obj_model_head_t *head = zonekeeper_get_obj_head_by_model(model);
  const obj_model_property_t *row = obj_model_find_property(head, key);
  cJSON *v = obj_model_property_to_json(head, row, node);
  char *t = cJSON_PrintUnformatted(v);
  std::string s = t != nullptr ? t : "null";
  cJSON_free(t);
  cJSON_Delete(v);
  return s;
}

const std::string long_text(8191, 'x');

using PropertyConversion = Zonekeeper;

TEST_F(PropertyConversion, every_type_code_both_ways) {
  const std::string name49 = "\"" + std::string(49, 'x') + "\"";
  const std::string name_in = "\"" + long_text + "\"";
  const conv_row rows[] = {
      // 0x20, one byte
      {SENSOR, "battery", "87", "87"},
      {SENSOR, "battery", "300", "255"},
      {SENSOR, "battery", "true", "1"},
      {SENSOR, "virtual", "0", "0"},
      {SENSOR, "GW_RX_RSSI", "-61", "195"},  // signed dBm kept in the unsigned byte
      {SENSOR, "battery", "\"87\"", ""},
      // 0x20, two bytes
      {"hub_ds", "subDeviceNumber", "30", "30"},
      {"hub_ds", "subDeviceNumber", "70000", "65535"},
      // 0x21, two and four bytes
      {SENSOR, "masterSensor", "1", "1"},
      {SENSOR, "masterSensor", "-2", "-2"},
      {SENSOR, "hum", "55", "55"},
      {SENSOR, "humidity", "-3", "-3"},
      {SENSOR, "humidity", "1e12", "2147483647"},
      // 0x23
      {"hub_ds", "zigbeePanID", "43981", "43981"},
      {"hub_ds", "zigbeePanID", "-1", "-1"},
      // 0x3a
      {SENSOR, "temp", "71.25", "71.25"},
      {SENSOR, "tempInF", "-40", "-40"},
      {SENSOR, "tempInF", "\"71\"", ""},
      // 0x44: at most size - 1 characters
      {SENSOR, "deviceName", "\"Kitchen\"", "\"Kitchen\""},
      {SENSOR, "deviceName", name_in.c_str(), name49.c_str()},
      {THERMOSTAT, "connectionStatus", "\"online\"", "\"online\""},
      {SENSOR, "connectionStatus", "\"online\"", ""},  // no such row in the sensor model
      {"hub_ds", "accountId", "12", ""},
      // 0x42: the cloud's number, passed through
      {SENSOR, "tempUnit", "1", "1"},
      {SENSOR, "tempUnit", "0", "0"},
      {SENSOR, "tempUnit", "\"F\"", ""},
  };
  for (const conv_row &row : rows) {
    SCOPED_TRACE(std::string(row.model) + " " + row.key + " " + std::string(row.in).substr(0, 20));
    device_node_t *node = obj_model_gen_node(row.model);
    ASSERT_NE(node, nullptr);
    const std::string before = value_of(row.model, row.key, node);
    const std::string json = std::string("{\"") + row.key + "\":" + row.in + "}";
    cJSON *j = cJSON_Parse(json.c_str());
    ASSERT_NE(j, nullptr);
    const int r = obj_model_parse_device_property(row.model, j, node);
    if (row.out[0] == '\0') {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(value_of(row.model, row.key, node), before);
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(value_of(row.model, row.key, node), row.out);
    }
    cJSON_Delete(j);
    obj_model_free_node(node);
  }
}

// What a peer may set: the readings' ranges, boundaries spelled out. Only the sensor
// models are checked; the hub's rows take what the conversion makes of them.
TEST_F(PropertyConversion, peer_numbers_outside_a_reading_range_are_refused_not_wrapped) {
  const conv_row rows[] = {
      {SENSOR, "battery", "0", "0"},
      {SENSOR, "battery", "100", "100"},
      {SENSOR, "battery", "101", ""},
      {SENSOR, "battery", "-1", ""},
      {SENSOR, "battery", "-5", ""},
      {THERMOSTAT, "battery", "255", ""},
      {SENSOR, "GW_RX_RSSI", "-128", "128"},  // the byte as the conversion reads it back
      {SENSOR, "GW_RX_RSSI", "127", "127"},
      {SENSOR, "GW_RX_RSSI", "-129", ""},
      {SENSOR, "GW_RX_RSSI", "128", ""},
      {SENSOR, "virtual", "1", "1"},
      {SENSOR, "virtual", "true", "1"},
      {SENSOR, "virtual", "2", ""},
      {THERMOSTAT, "onlineStatus", "-1", ""},
      {SENSOR, "masterSensor", "32767", "32767"},
      {SENSOR, "masterSensor", "32768", ""},
      {SENSOR, "humidity", "-3", "-3"},  // clamped when stored, not refused
      {SENSOR, "humidity", "1e12", ""},
      {SENSOR, "tempUnit", "-2147483648", "-2147483648"},
      {SENSOR, "tempUnit", "2147483648", ""},
      {SENSOR, "tempInF", "1e300", "1e+300"},
      {"hub_ds", "subDeviceNumber", "70000", "65535"},
      {"hub_ds", "wifiStatus", "-1", "255"},
  };
  for (const conv_row &row : rows) {
    SCOPED_TRACE(std::string(row.model) + " " + row.key + " " + row.in);
    device_node_t *node = obj_model_gen_node(row.model);
    device_node_t *out = obj_model_gen_node(row.model);
    ASSERT_NE(node, nullptr);
    ASSERT_NE(out, nullptr);
    const std::string before = value_of(row.model, row.key, node);
    cJSON *j = cJSON_Parse((std::string("{\"") + row.key + "\":" + row.in + "}").c_str());
    ASSERT_NE(j, nullptr);
    const int r = zk_apply_peer_json(node, j, out);
    if (row.out[0] == '\0') {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(value_of(row.model, row.key, out), before);
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(value_of(row.model, row.key, out), row.out);
    }
    cJSON_Delete(j);
    obj_model_free_node(node);
    obj_model_free_node(out);
  }
}

TEST_F(PropertyConversion, device_info_payload_holds_the_report_rows_in_table_order) {
  add_sensor("s-1", "zb-1");
  cJSON *obj = nullptr;
  ASSERT_EQ(obj_model_gen_device_info_playload(&zk_sensor_head, zonekeeper_find_device_safe(SENSOR, "s-1"), &obj), 0);
  char *t = cJSON_PrintUnformatted(obj);
  EXPECT_STREQ(t, R"({"virtual":1,"onlineStatus":0,"tempInF":0,"humidity":0,"battery":0,"version":"",)"
                  R"("deviceName":"","zigbeeMac":"zb-1","tempUnit":0})");
  cJSON_free(t);
  cJSON_Delete(obj);
  obj = nullptr;
  device_node_t *ts = obj_model_gen_node(THERMOSTAT);
  ASSERT_EQ(obj_model_gen_device_info_playload(&zk_thermostat_head, ts, &obj), 0);
  t = cJSON_PrintUnformatted(obj);
  EXPECT_STREQ(t, R"({"virtual":1,"onlineStatus":0,"tempInF":0,"humidity":0,"battery":100,"deviceName":""})");
  cJSON_free(t);
  cJSON_Delete(obj);
  obj_model_free_node(ts);
}

}  // namespace
