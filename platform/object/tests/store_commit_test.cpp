// Held-back store writes: a burst of changed readings is one write per model, an
// unchanged node writes nothing, a new device is written at once, and a flush or
// the end of the table writes what is held. Runs with HUB_TIME_SCALE=1000, so the
// commit delay is a few milliseconds of real time.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/inotify.h>
#include <unistd.h>

#include "device_store.h"
#include "device_table.h"
#include "store_test_util.h"
#include "task_loop.h"
#include "task_test_util.h"
#include "test_models.h"

namespace {

using namespace test_models;
using store_test::read_file;
namespace fs = std::filesystem;

class StoreCommit : public store_test::StoreFixture {
 protected:
  StoreCommit() : StoreFixture("objcommit") {}

  int watch = -1;

  void SetUp() override {
    StoreFixture::SetUp();
    if (HasFatalFailure()) {
      return;
    }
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
    StoreFixture::TearDown();
  }

  static std::string path() { return StoreFixture::path("test_sensor"); }

  // Puts a sensor with this humidity into the table and the store (held or at once).
  static int put(const char *id, int humidity, bool held) {
    const std::string props = R"({"hum":)" + std::to_string(humidity) + "}";
    return put_sensor(id, props.c_str(), nullptr, held ? zonekeeper_uci_update_device : zonekeeper_uci_add_device);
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
