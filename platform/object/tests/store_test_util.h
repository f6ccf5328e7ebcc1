// The device store's test fixture: a private state folder with the test models' table
// over it, and the sensor puts both store suites make.
#pragma once

#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "device_store.h"
#include "device_table.h"
#include "obj_model.h"
#include "obj_model_property.h"
#include "test_models.h"

namespace store_test {

inline std::string read_file(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// HUB_STATE_DIR is a fresh "/tmp/<prefix>.XXXXXX", removed again with the table.
class StoreFixture : public ::testing::Test {
 protected:
  explicit StoreFixture(const char *prefix) : prefix_(prefix) {}

  std::string dir;

  void SetUp() override {
    std::string tmpl = "/tmp/" + std::string(prefix_) + ".XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    setenv("HUB_STATE_DIR", dir.c_str(), 1);
    zonekeeper_uci_set_program("objtest");
    ASSERT_EQ(zonekeeper_init_device_table(test_models::register_models), 0);
  }
  void TearDown() override {
    zonekeeper_deinit_device_table();
    std::filesystem::remove_all(dir);
  }

  static std::string path(const char *model) {
    char buf[256];
    return zonekeeper_uci_path(model, buf, sizeof buf);
  }

  // Puts a sensor node with these properties (and another id, if given) into the table
  // and the store by store_fn; returns what store_fn returned.
  static int put_sensor(const char *id, const char *props, const char *another,
                        int (*store_fn)(obj_model_head_t *, const device_node_t *)) {
    device_node_t *n = obj_model_gen_node("test_sensor");
    std::strcpy(n->subDeviceId, id);
    if (another != nullptr) {
      std::snprintf(n->another_subDeviceId, OBJ_ID_LEN, "%s", another);
    }
    cJSON *j = cJSON_Parse(props);
    obj_model_parse_device_property("test_sensor", j, n);
    cJSON_Delete(j);
    zonekeeper_add_device("test_sensor", n);
    const int ret = store_fn(&test_models::sensor_head, n);
    obj_model_free_node(n);
    return ret;
  }

 private:
  const char *prefix_;
};

}  // namespace store_test
