// Property conversion by type code, name and alias.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstring>
#include <string>

#include "device_table.h"
#include "obj_model.h"
#include "obj_model_property.h"
#include "test_models.h"

namespace {

using namespace test_models;

// Checks how JSON members are converted into the fields of a device record and back. A test parses
// JSON, applies it to a blank sensor node and reads the result through the property rows or
// straight from the record's bytes. The fixture registers the models first because parsing finds
// its rows by model name. Each test frees its own JSON objects and nodes.
class Property : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(zonekeeper_init_device_table(register_models), 0); }
  void TearDown() override { zonekeeper_deinit_device_table(); }
};

std::string print(const cJSON *j) {
  char *t = cJSON_PrintUnformatted(j);
  // Printing null JSON yields null, which becomes "(null)" here, since a std::string can't be
  // built from a null pointer.
  std::string s = t != nullptr ? t : "(null)";
  cJSON_free(t);
  return s;
}

// The value the row now holds, as JSON text.
std::string value_of(const device_node_t *node, const char *row_name) {
  const obj_model_property_t *row = obj_model_find_property(&sensor_head, row_name);
  if (row == nullptr) {
    // Differs from "(null)", so a case can tell a name without a row from a row that has no JSON
    // value, such as "broken".
    return "(no row)";
  }
  cJSON *v = obj_model_property_to_json(&sensor_head, row, node);
  std::string s = print(v);
  cJSON_Delete(v);
  return s;
}

struct apply_case_t {
  const char *json;      // one member applied to a blank sensor node
  const char *row;       // the row read back
  int result;            // of obj_model_parse_device_property
  const char *expected;  // the row's value afterwards
};

const apply_case_t apply_cases[] = {
    {R"({"virtual":0})", "virtual", 0, "0"},
    {R"({"virtual":true})", "virtual", 0, "1"},
    {R"({"virtual":null})", "virtual", -1, "1"},
    {R"({"battery":255})", "battery", 0, "255"},
    {R"({"battery":256})", "battery", 0, "255"},
    {R"({"battery":-200})", "battery", 0, "128"},
    {R"({"GW_RX_RSSI":-60})", "GW_RX_RSSI", 0, "196"},
    {R"({"count16":65535})", "count16", 0, "65535"},
    {R"({"count16":65536})", "count16", 0, "65535"},
    {R"({"count16":-1})", "count16", 0, "65535"},
    {R"({"masterSensor":-2})", "masterSensor", 0, "-2"},
    {R"({"masterSensor":32768})", "masterSensor", 0, "32767"},
    {R"({"masterSensor":-32769})", "masterSensor", 0, "-32768"},
    {R"({"humidity":-3})", "humidity", 0, "-3"},
    {R"({"humidity":45.7})", "humidity", 0, "45"},
    {R"({"hum":55})", "humidity", 0, "55"},
    {R"({"humidity":"55"})", "humidity", -1, "0"},
    {R"({"panId":6699})", "panId", 0, "6699"},
    {R"({"pan":-1})", "panId", 0, "-1"},
    {R"({"panId":4294967295})", "panId", 0, "-1"},
    {R"({"settoff":123456789012})", "settoff", 0, "123456789012"},
    {R"({"settoff":-5})", "settoff", 0, "-5"},
    {R"({"tempInF":71.5})", "tempInF", 0, "71.5"},
    {R"({"temp":-12.25})", "tempInF", 0, "-12.25"},
    {R"({"tempInF":"71"})", "tempInF", -1, "0"},
    {R"({"deviceName":"Kitchen"})", "deviceName", 0, R"("Kitchen")"},
    {R"({"deviceName":"Kitchen1"})", "deviceName", 0, R"("Kitchen")"},
    {R"({"deviceName":"Kaaaaa€"})", "deviceName", 0, R"("Kaaaaa")"},
    {R"({"deviceName":5})", "deviceName", -1, R"("")"},
    {R"({"tempUnit":1})", "tempUnit", 0, "1"},
    {R"({"tempUnit":"F"})", "tempUnit", -1, "0"},
    {R"({"broken":"x"})", "broken", -1, "(null)"},
    {R"({"unknown":1})", "unknown", -1, "(no row)"},
    {R"([1,2])", "virtual", -1, "1"},
};

// The name field has 8 bytes, so "Kitchen1" loses its last character to the terminator. In
// "Kaaaaa€" the six letters leave room for one byte, but the euro sign needs three in UTF-8, so it
// is dropped whole rather than split.
TEST_F(Property, each_type_code_and_alias_applies_and_reads_back) {
  for (const apply_case_t &c : apply_cases) {
    SCOPED_TRACE(c.json);
    // A fresh node for each case keeps one case's value from hiding the next one's failure.
    device_node_t *node = obj_model_gen_node("test_sensor");
    cJSON *json = cJSON_Parse(c.json);
    ASSERT_NE(json, nullptr);
    EXPECT_EQ(obj_model_parse_device_property("test_sensor", json, node), c.result);
    EXPECT_EQ(value_of(node, c.row), c.expected);
    cJSON_Delete(json);
    obj_model_free_node(node);
  }
}

TEST_F(Property, a_negative_rssi_reads_back_signed_from_the_record) {
  device_node_t *node = obj_model_gen_node("test_sensor");
  cJSON *json = cJSON_Parse(R"({"GW_RX_RSSI":-60})");
  ASSERT_EQ(obj_model_parse_device_property("test_sensor", json, node), 0);
  // The same byte that the row prints as 196 is -60 when read as signed, since 256 - 60 = 196. No
  // information is lost by storing it.
  EXPECT_EQ(static_cast<signed char *>(node->priv)[29], -60);
  cJSON_Delete(json);
  obj_model_free_node(node);
}

TEST_F(Property, text_field_is_cleared_behind_a_shorter_text) {
  device_node_t *node = obj_model_gen_node("test_sensor");
  cJSON *a = cJSON_Parse(R"({"deviceName":"Kitchen"})");
  cJSON *b = cJSON_Parse(R"({"deviceName":"Hall"})");
  obj_model_parse_device_property("test_sensor", a, node);
  obj_model_parse_device_property("test_sensor", b, node);
  // Compares all 8 bytes, including those behind the terminator. If the field were not cleared,
  // "en" from "Kitchen" would remain after "Hall" and its terminator.
  EXPECT_EQ(std::string(static_cast<char *>(node->priv) + 21, 8), std::string("Hall\0\0\0\0", 8));
  cJSON_Delete(a);
  cJSON_Delete(b);
  obj_model_free_node(node);
}

TEST_F(Property, change_copies_current_then_applies_known_members) {
  device_node_t *cur = obj_model_gen_node("test_sensor");
  std::strcpy(cur->subDeviceId, "s1");
  std::strcpy(cur->another_subDeviceId, "zb1");
  cJSON *init = cJSON_Parse(R"({"battery":80,"deviceName":"Hall","temp":70})");
  obj_model_parse_device_property("test_sensor", init, cur);

  device_node_t *out = obj_model_gen_node("test_sensor");
  cJSON *change = cJSON_Parse(R"({"hum":40,"temp":72.5,"noSuchProperty":1})");
  char report[60] = {};
  // One known member is enough for success, so noSuchProperty is skipped here. Alone, as in the
  // later call, it gives -1. Battery 80 is not in the change and can only come from the copy of
  // the current node.
  EXPECT_EQ(obj_model_get_chang_device_property(cur, change, report, out), 0);
  EXPECT_STREQ(out->subDeviceId, "s1");
  EXPECT_STREQ(out->another_subDeviceId, "zb1");
  EXPECT_EQ(value_of(out, "battery"), "80");
  EXPECT_EQ(value_of(out, "humidity"), "40");
  EXPECT_EQ(value_of(out, "tempInF"), "72.5");
  EXPECT_EQ(value_of(cur, "tempInF"), "70") << "current is left as it was";

  cJSON *nothing = cJSON_Parse(R"({"noSuchProperty":1})");
  EXPECT_EQ(obj_model_get_chang_device_property(cur, nothing, nullptr, out), -1);
  // Source and target are the same node, so copying first must do no harm. This call has to come
  // after the check that current was left alone, because it changes current.
  EXPECT_EQ(obj_model_get_chang_device_property(cur, change, nullptr, cur), 0) << "in place";
  EXPECT_EQ(value_of(cur, "humidity"), "40");
  EXPECT_EQ(obj_model_get_chang_device_property(nullptr, change, nullptr, out), -1);

  for (cJSON *j : {init, change, nothing}) {
    cJSON_Delete(j);
  }
  obj_model_free_node(cur);
  obj_model_free_node(out);
}

TEST_F(Property, payload_holds_the_report_flag_properties_in_row_order) {
  device_node_t *node = obj_model_gen_node("test_sensor");
  cJSON *init = cJSON_Parse(R"({"virtual":0,"onlineStatus":1,"temp":68.5,"hum":41,"deviceName":"Den","tempUnit":1,
                               "masterSensor":3,"GW_RX_RSSI":-70})");
  obj_model_parse_device_property("test_sensor", init, node);
  // Starting from null makes the call create the object, which the test then owns and deletes.
  cJSON *payload = nullptr;
  ASSERT_EQ(obj_model_gen_device_info_playload(&sensor_head, node, &payload), 0);
  // Members follow the rows, not the input, and use the row's name where the input used an alias.
  // Battery is 100 although the input never set it, because the blank node already holds that.
  // masterSensor and GW_RX_RSSI were set but lack the report flag, so they are left out.
  EXPECT_EQ(
      print(payload),
      R"({"virtual":0,"onlineStatus":1,"tempInF":68.5,"humidity":41,"battery":100,"deviceName":"Den","tempUnit":1})");
  // An existing object gains the members after its own.
  cJSON *data = cJSON_CreateObject();
  cJSON_AddStringToObject(data, "deviceId", "s9");
  ASSERT_EQ(obj_model_gen_device_info_playload(&sensor_head, node, &data), 0);
  // rfind from position 0 can only match at the start, so a result of 0 means the text begins with
  // deviceId, followed by the added members.
  EXPECT_EQ(print(data).rfind(R"({"deviceId":"s9","virtual":0,)", 0), 0u);
  EXPECT_EQ(obj_model_gen_device_info_playload(&sensor_head, nullptr, &data), -1);
  cJSON_Delete(init);
  cJSON_Delete(payload);
  cJSON_Delete(data);
  obj_model_free_node(node);
}

}  // namespace
