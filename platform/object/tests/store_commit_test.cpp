// Held-back store writes: a burst of changed readings is one write per model, an
// unchanged node writes nothing, a new device is written at once, and a flush or
// the end of the table writes what is held. Runs with HUB_TIME_SCALE=1000, so the
// commit delay is a few milliseconds of real time.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/inotify.h>
#include <unistd.h>

#include "obj_model.h"
#include "obj_model_property.h"
#include "task_test_util.h"
#include "test_models.h"
#include "zonekeeper_device.h"
#include "zonekeeper_task.h"
#include "zonekeeper_uci.h"

namespace {

using namespace test_models;
namespace fs = std::filesystem;

std::string read_file(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class StoreCommit : public ::testing::Test {
 protected:
  std::string dir;
  int watch = -1;

  void SetUp() override {
    char tmpl[] = "/tmp/objcommit.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    setenv("HUB_STATE_DIR", dir.c_str(), 1);
    zonekeeper_uci_set_program("objtest");
    ASSERT_EQ(zonekeeper_init_device_table(register_models), 0);
    // The first device makes the folder; every write after it is a rename into it.
    ASSERT_EQ(put("s-1", 50, false), 0);
    watch = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, fs::path(path()).parent_path().c_str(), IN_MOVED_TO | IN_CREATE), 0);
  }
  void TearDown() override {
    if (watch >= 0) {
      close(watch);
    }
    zonekeeper_deinit_device_table();
    fs::remove_all(dir);
  }

  static std::string path() {
    char buf[256];
    return zonekeeper_uci_path("test_sensor", buf, sizeof buf);
  }

  // Puts a sensor with this humidity into the table and the store (held or at once).
  static int put(const char *id, int humidity, bool held) {
    device_node_t *n = obj_model_gen_node("test_sensor");
    std::strcpy(n->subDeviceId, id);
    const std::string props = R"({"hum":)" + std::to_string(humidity) + "}";
    cJSON *j = cJSON_Parse(props.c_str());
    obj_model_parse_device_property("test_sensor", j, n);
    cJSON_Delete(j);
    zonekeeper_add_device("test_sensor", n);
    const int ret = held ? zonekeeper_uci_update_device(&sensor_head, n) : zonekeeper_uci_add_device(&sensor_head, n);
    obj_model_free_node(n);
    return ret;
  }

  // Renames into the store folder seen so far.
  int writes() const {
    int n = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t got; (got = read(watch, buf, sizeof buf)) > 0;) {
      for (char *p = buf; p < buf + got;) {
        const auto *e = reinterpret_cast<const inotify_event *>(p);
        n += (e->mask & IN_MOVED_TO) != 0 ? 1 : 0;
        p += sizeof(inotify_event) + e->len;
      }
    }
    return n;
  }

  // Waits (bounded, for liveness only) until the document holds text.
  static bool stored_within(const std::string &text, int seconds = 60) {
    for (int i = 0; i < seconds * 100; ++i) {
      if (read_file(path()).find(text) != std::string::npos) {
        return true;
      }
      usleep(10000);
    }
    return false;
  }
};

TEST_F(StoreCommit, a_burst_of_changed_readings_is_one_write) {
  task_test::running_task task;
  // On the task thread, as the service calls it: the commit timer cannot run in between.
  task_test::run_on_task([] {
    for (int i = 1; i <= 100; ++i) {
      put("s-1", i, true);
    }
  });
  ASSERT_TRUE(stored_within(R"("humidity":	100)"));
  EXPECT_EQ(writes(), 1);
}

TEST_F(StoreCommit, an_unchanged_node_writes_nothing) {
  EXPECT_EQ(put("s-1", 50, true), 0);
  EXPECT_EQ(zonekeeper_uci_flush(), 0);
  EXPECT_EQ(writes(), 0);
}

TEST_F(StoreCommit, a_device_not_yet_stored_is_written_at_once) {
  EXPECT_EQ(put("s-2", 7, true), 0);
  EXPECT_NE(read_file(path()).find(R"("subDeviceId":	"s-2")"), std::string::npos);
  EXPECT_EQ(writes(), 1);
}

// No task loop runs here, so nothing but the flush can write the held change.
TEST_F(StoreCommit, flush_writes_the_held_readings_at_once) {
  EXPECT_EQ(put("s-1", 61, true), 0);
  EXPECT_EQ(read_file(path()).find(R"("humidity":	61)"), std::string::npos);
  EXPECT_EQ(writes(), 0);
  EXPECT_EQ(zonekeeper_uci_flush(), 0);
  EXPECT_NE(read_file(path()).find(R"("humidity":	61)"), std::string::npos);
  EXPECT_EQ(writes(), 1);
  EXPECT_EQ(zonekeeper_uci_flush(), 0);
  EXPECT_EQ(writes(), 0);
}

TEST_F(StoreCommit, an_immediate_write_takes_the_held_readings_along) {
  EXPECT_EQ(put("s-1", 62, true), 0);
  EXPECT_EQ(put("s-3", 1, false), 0);
  const std::string doc = read_file(path());
  EXPECT_NE(doc.find(R"("humidity":	62)"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("subDeviceId":	"s-3")"), std::string::npos) << doc;
  EXPECT_EQ(writes(), 1);
  EXPECT_EQ(zonekeeper_uci_flush(), 0);
  EXPECT_EQ(writes(), 0);
}

TEST_F(StoreCommit, the_end_of_the_table_writes_the_held_readings) {
  EXPECT_EQ(put("s-1", 63, true), 0);
  zonekeeper_deinit_device_table();
  EXPECT_NE(read_file(path()).find(R"("humidity":	63)"), std::string::npos);
  ASSERT_EQ(zonekeeper_init_device_table(register_models), 0);
}

TEST_F(StoreCommit, factory_state_drops_the_held_readings_with_the_store) {
  EXPECT_EQ(put("s-1", 64, true), 0);
  zonekeeper_task_factory();
  EXPECT_EQ(zonekeeper_uci_flush(), 0);
  EXPECT_FALSE(fs::exists(path()));
}

}  // namespace
