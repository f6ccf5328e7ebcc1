// Device table, model walks, method lookup, busy marks and blank nodes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "device_store.h"
#include "device_table.h"
#include "obj_model.h"
#include "test_models.h"

namespace {

using namespace test_models;

// Checks the device table and the model list against two small test models. Every test runs
// between a table initialised from those models and its teardown. Devices get in through the
// fixture's add, which fills a blank node, hands it to the table and returns the node the table
// stored. The tests then look devices up, walk them or delete them by model and id; others look up
// method rows or set and read busy marks.
class DeviceTable : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(zonekeeper_init_device_table(register_models), 0); }
  // GoogleTest calls this even when the assertion in SetUp failed, so the deinit also has to cope
  // with a table whose init was refused.
  void TearDown() override { zonekeeper_deinit_device_table(); }

  static device_node_t *add(const char *model, const char *id, const char *other, unsigned char battery) {
    device_node_t *n = obj_model_gen_node(model);
    std::strcpy(n->subDeviceId, id);
    std::strcpy(n->another_subDeviceId, other);
    // Byte 20 of the private record is the sensor's battery. For another model the battery
    // argument is ignored.
    if (std::strcmp(model, "test_sensor") == 0) {
      static_cast<unsigned char *>(n->priv)[20] = battery;
    }
    // EXPECT rather than ASSERT, because ASSERT only compiles in functions returning void.
    EXPECT_EQ(zonekeeper_add_device(model, n), 0);
    // The local node can go at once because the table keeps its own copy. The pointer returned
    // below belongs to the table and must not be freed by the test.
    obj_model_free_node(n);
    return zonekeeper_find_device_safe(model, id);
  }
};

// Other tests rely on this order too: the traversal lists sensors before the hub, and a search
// across models reaches test_sensor first.
TEST_F(DeviceTable, registered_models_walk_last_registered_first) {
  std::vector<std::string> names;
  for (obj_model_head_t *h = zonekeeper_get_first_model_head(); h != nullptr;
       h = zonekeeper_get_next_model_head_by_head(h)) {
    names.emplace_back(h->name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"test_sensor", "test_hub"}));
  EXPECT_EQ(zonekeeper_get_obj_head_by_model("test_hub"), &hub_head);
  EXPECT_EQ(zonekeeper_get_obj_head_by_model("nope"), nullptr);
}

TEST_F(DeviceTable, add_copies_the_node_and_overwrites_in_place) {
  device_node_t *first = add("test_sensor", "s1", "zb1", 50);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(static_cast<unsigned char *>(first->priv)[20], 50);
  EXPECT_EQ(first->head, &sensor_head);

  // The second add has the same model and id, so the stored node is rewritten: battery goes from
  // 50 to 70 and zb1 becomes zb1-new. Pointers handed out earlier stay valid, and the null next
  // node shows that no duplicate was linked.
  device_node_t *again = add("test_sensor", "s1", "zb1-new", 70);
  EXPECT_EQ(again, first) << "same subDeviceId keeps its node";
  EXPECT_STREQ(first->another_subDeviceId, "zb1-new");
  EXPECT_EQ(static_cast<unsigned char *>(first->priv)[20], 70);
  EXPECT_EQ(zonekeeper_get_next_node_by_node(first), nullptr);
}

TEST_F(DeviceTable, add_refuses_unknown_model_and_empty_id) {
  device_node_t *n = obj_model_gen_node("test_sensor");
  // A generated node starts with an empty id, so this add fails on the id alone. Once the id is
  // "x", the next one fails on the model alone.
  EXPECT_EQ(zonekeeper_add_device("test_sensor", n), -1) << "empty subDeviceId";
  std::strcpy(n->subDeviceId, "x");
  EXPECT_EQ(zonekeeper_add_device("other_model", n), -1);
  EXPECT_EQ(zonekeeper_add_device("test_sensor", static_cast<device_node_t *>(nullptr)), -1);
  obj_model_free_node(n);
  EXPECT_EQ(obj_model_gen_node("other_model"), nullptr);
}

TEST_F(DeviceTable, finds_by_id_other_id_and_across_models) {
  add("test_sensor", "s1", "zb1", 1);
  add("test_sensor", "s2", "zb2", 2);
  add("test_sensor", "s3", "", 3);
  add("test_hub", "hub", "first", 0);
  EXPECT_STREQ(zonekeeper_find_device_safe_another_subDeviceId("test_sensor", "zb2")->subDeviceId, "s2");
  EXPECT_EQ(zonekeeper_find_device_safe_another_subDeviceId("test_sensor", ""), nullptr) << "s3 has no Zigbee id";
  EXPECT_EQ(zonekeeper_find_device_safe_another_subDeviceId("test_hub", "zb2"), nullptr);
  // This search takes no model, so the head of the node it returns is what tells in which model
  // the id was found.
  EXPECT_EQ(zonekeeper_find_device_least_parameters("hub")->head, &hub_head);
  EXPECT_EQ(zonekeeper_find_device_least_parameters("s1")->head, &sensor_head);
  EXPECT_EQ(zonekeeper_find_device_least_parameters("none"), nullptr);
  EXPECT_EQ(zonekeeper_find_device_safe("test_hub", "s1"), nullptr);
  EXPECT_EQ(zonekeeper_find_device_safe(nullptr, "s1"), nullptr);
}

TEST_F(DeviceTable, delete_removes_one_device) {
  add("test_sensor", "s1", "", 1);
  add("test_sensor", "s2", "", 2);
  EXPECT_EQ(zonekeeper_del_device("test_sensor", "s1"), 0);
  EXPECT_EQ(zonekeeper_del_device("test_sensor", "s1"), -1);
  // Devices keep the order they were added in, so s1 led the list. Deleting it must make s2 the
  // first node.
  EXPECT_STREQ(zonekeeper_get_first_node("test_sensor")->subDeviceId, "s2");
}

void drop_odd(obj_model_head_t *head, device_node_t *node, void *arg) {
  auto *seen = static_cast<std::vector<std::string> *>(arg);
  // The entry is recorded before the deletion below, after which the node may no longer be read.
  seen->push_back(std::string(head->name) + ":" + node->subDeviceId);
  // Looks at the second character of the id, so s1, s3 and also h1 are deleted while s2 and s4
  // stay.
  if (node->subDeviceId[1] == '1' || node->subDeviceId[1] == '3') {
    zonekeeper_del_device(head->name, node->subDeviceId);
  }
}

TEST_F(DeviceTable, traverse_visits_every_device_and_survives_deleting_the_current_one) {
  for (const char *id : {"s1", "s2", "s3", "s4"}) {
    add("test_sensor", id, "", 0);
  }
  add("test_hub", "h1", "", 0);
  std::vector<std::string> seen;
  // The callback deletes the node it was given, so the walk can't depend on that node afterwards.
  // After s1 is gone, s2 must still come next.
  zonekeeper_traverse_device(drop_odd, &seen);
  EXPECT_EQ(seen, (std::vector<std::string>{"test_sensor:s1", "test_sensor:s2", "test_sensor:s3", "test_sensor:s4",
                                            "test_hub:h1"}));
  std::vector<std::string> left;
  for (device_node_t *n = zonekeeper_get_first_node("test_sensor"); n != nullptr;
       n = zonekeeper_get_next_node_by_node(n)) {
    left.emplace_back(n->subDeviceId);
  }
  EXPECT_EQ(left, (std::vector<std::string>{"s2", "s4"}));
}

TEST_F(DeviceTable, gen_node_runs_the_constructor_or_zero_fills) {
  device_node_t *s = obj_model_gen_node("test_sensor");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(static_cast<unsigned char *>(s->priv)[4], 1);
  // 100 is the battery the sensor's constructor sets, so a blank sensor is not all zero. The hub
  // below shows the other case, a zero-filled record.
  EXPECT_EQ(static_cast<unsigned char *>(s->priv)[20], 100);
  EXPECT_STREQ(s->subDeviceId, "");
  device_node_t *h = obj_model_gen_node("test_hub");
  ASSERT_NE(h, nullptr);
  // The explicit length makes the comparison cover all 64 bytes; a plain C string would end at the
  // first zero.
  EXPECT_EQ(std::string(static_cast<char *>(h->priv), 64), std::string(64, '\0'));
  obj_model_free_node(s);
  obj_model_free_node(h);
  obj_model_free_node(nullptr);
}

TEST_F(DeviceTable, rows_are_found_in_the_named_model_or_in_list_order) {
  EXPECT_EQ(obj_model_match_server("test_hub", "deleteSensorNotify"), &hub_servers[1]);
  EXPECT_EQ(obj_model_match_server("test_sensor", "deleteSensorNotify"), nullptr);
  EXPECT_EQ(obj_model_match_request("test_hub", "getSensorIdList"), &hub_requests[0]);
  EXPECT_EQ(obj_model_match_notify("test_sensor", "notifySubdevDel"), &sensor_notifies[0]);
  EXPECT_EQ(obj_model_match_subscrption("test_hub", "propertyNotify"), &hub_subs[1]);
  EXPECT_EQ(obj_model_match_subscrption("nope", "propertyNotify"), nullptr);

  // The text is preset to show that a search without a match leaves the caller's buffer alone.
  // Only a hit writes the model's name.
  char model[40] = "untouched";
  EXPECT_EQ(obj_model_match_server_trave(model, sizeof model, "unknownMethod"), nullptr);
  EXPECT_STREQ(model, "untouched");
  EXPECT_EQ(obj_model_match_server_trave(model, sizeof model, "getSubdevData"), &hub_servers[0]);
  EXPECT_STREQ(model, "test_hub");
  EXPECT_EQ(obj_model_match_request_trave(model, sizeof model, "getSensorIdList"), &hub_requests[0]);
  // Both models have a propertyNotify row. The search by name above returned the hub's, while this
  // one stops at the sensor's because that model leads the list.
  EXPECT_EQ(obj_model_match_subscrption_trave(model, sizeof model, "propertyNotify"), &sensor_subs[0]);
  EXPECT_STREQ(model, "test_sensor") << "the first model in the list wins";
  // Five bytes hold four characters and the terminator, so the model name is cut to "test" instead
  // of running past the buffer.
  char small[5];
  obj_model_match_subscrption_trave(small, sizeof small, "syncWifiInfo");
  EXPECT_STREQ(small, "test");
}

TEST_F(DeviceTable, busy_marks_are_per_model_device_and_method) {
  device_node_t *hub = add("test_hub", "h1", "", 0);
  device_node_t *other = add("test_hub", "h2", "", 0);
  // The result reads the opposite way to the function's name: nonzero means free, 0 means busy.
  EXPECT_NE(obj_model_sevice_is_busy_by_node(hub, "getSubdevData", nullptr), 0);
  EXPECT_EQ(obj_model_set_sevice_busy_status("test_hub", "h1", "getSubdevData", OBJ_SERVICE_BUSY), 0);
  EXPECT_EQ(obj_model_sevice_is_busy_by_node(hub, "getSubdevData", nullptr), 0);
  // Only h1 with getSubdevData is marked. Another method on h1 and the same method on h2 must both
  // still read as free.
  EXPECT_NE(obj_model_sevice_is_busy_by_node(hub, "resetDevice", nullptr), 0);
  EXPECT_NE(obj_model_sevice_is_busy_by_node(other, "getSubdevData", nullptr), 0);
  EXPECT_EQ(obj_model_set_sevice_busy_status("test_hub", "h1", "getSubdevData", OBJ_SERVICE_FREE), 0);
  EXPECT_NE(obj_model_sevice_is_busy_by_node(hub, "getSubdevData", nullptr), 0);
}

TEST_F(DeviceTable, busy_table_refuses_beyond_its_bound) {
  for (int i = 0; i < OBJ_BUSY_MAX; ++i) {
    // Each turn uses a different device id, so every mark takes a new entry. Model "m" is not
    // looked up among the registered ones.
    EXPECT_EQ(obj_model_set_sevice_busy_status("m", std::to_string(i).c_str(), "x", OBJ_SERVICE_BUSY), 0);
  }
  EXPECT_EQ(obj_model_set_sevice_busy_status("m", "one-more", "x", OBJ_SERVICE_BUSY), -1);
  obj_model_clear_busy();
  EXPECT_EQ(obj_model_set_sevice_busy_status("m", "one-more", "x", OBJ_SERVICE_BUSY), 0);
  obj_model_clear_busy();
}

}  // namespace
