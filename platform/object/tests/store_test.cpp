// Device store: persistence across processes, in-place overwrite, deletion, factory
// reset, crash safety under kill -9 and damaged documents.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "device_store.h"
#include "device_table.h"
#include "obj_model.h"
#include "obj_model_property.h"
#include "store_test_util.h"
#include "task_loop.h"
#include "test_models.h"

namespace {

using namespace test_models;
using store_test::read_file;
namespace fs = std::filesystem;

// Checks that device records written to JSON files under a private state folder survive restarts,
// overwrites, deletion, factory reset, damaged documents and a killed writer. Tests seed the store
// with put or write a raw document themselves, then read the result back through reload, which
// fills the table from the files, and table, which turns it into one comparable string. in_child
// repeats this in a forked process and passes the string back through a pipe, leaving the parent's
// table as it was. Table and store are process-wide state, so a reload in the parent replaces what
// put had left there.
class Store : public store_test::StoreFixture {
 protected:
  Store() : StoreFixture("objstore") {}

  // Makes a sensor node with the given properties, puts it in the table and the store.
  static int put(const char *id, const char *props) {
    return put_sensor(id, props, ("zb-" + std::string(id)).c_str(), zonekeeper_uci_add_device);
  }

  // Drops every cache and loads the sensor model again from the files, as a fresh process does.
  static int reload() {
    // The old table has to go before the new one is set up. Otherwise devices still in memory
    // could pass for loaded ones. The result is the count of devices loaded, which tests compare
    // with what they stored.
    zonekeeper_deinit_device_table();
    zonekeeper_init_device_table(register_models);
    return zonekeeper_uci_load_device(&sensor_head, zonekeeper_add_device);
  }

  // "id:another:humidity:name" of each device of the sensor model in table order.
  static std::string table() {
    std::string s;
    for (device_node_t *n = zonekeeper_get_first_node("test_sensor"); n != nullptr;
         n = zonekeeper_get_next_node_by_node(n)) {
      // Both values are new cJSON objects owned by this loop. Their number and string are copied
      // into s before they are deleted below.
      cJSON *hum = obj_model_property_to_json(&sensor_head, obj_model_find_property(&sensor_head, "humidity"), n);
      cJSON *name = obj_model_property_to_json(&sensor_head, obj_model_find_property(&sensor_head, "deviceName"), n);
      // The separator goes before each entry but the first. A device without a name ends in a
      // colon, as in "s2:zb-s2:2:".
      s += std::string(s.empty() ? "" : " ") + n->subDeviceId + ":" + n->another_subDeviceId + ":" +
           std::to_string(static_cast<int>(hum->valuedouble)) + ":" + name->valuestring;
      cJSON_Delete(hum);
      cJSON_Delete(name);
    }
    return s;
  }

  // Runs fn in a forked child and returns what it wrote.
  static std::string in_child(const std::function<std::string()> &fn) {
    int fds[2];
    if (pipe(fds) != 0) {
      return "pipe failed";
    }
    const pid_t pid = fork();
    if (pid == 0) {
      // The child keeps only the write end. It works on a copy of the parent's memory, so its
      // reload changes nothing in the parent.
      close(fds[0]);
      const std::string out = fn();
      (void)!write(fds[1], out.data(), out.size());
      // _exit skips the exit handlers and stdio buffers inherited from the test process, and keeps
      // the child from going on into the parent's test code.
      _exit(0);
    }
    // The parent's copy of the write end must be closed first, or the read loop would never see
    // end of file.
    close(fds[1]);
    std::string out;
    char buf[512];
    for (ssize_t r; (r = read(fds[0], buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<size_t>(r));
    }
    close(fds[0]);
    int status = 0;
    // Reaping comes after reading to end of file. The other way round, a child blocked on a full
    // pipe and a waiting parent would hang each other.
    waitpid(pid, &status, 0);
    return out;
  }

  static std::string reload_and_list() {
    const int n = reload();
    return std::to_string(n) + " " + table();
  }

  // Lists the set-aside copies next to the model's document by their name prefix; what follows
  // "damaged-" is not checked. The folder must exist, as directory_iterator throws otherwise.
  std::vector<std::string> aside_files(const char *model) const {
    std::vector<std::string> v;
    for (const auto &e : fs::directory_iterator(fs::path(path(model)).parent_path())) {
      if (e.path().filename().string().rfind(std::string(model) + ".json.damaged-", 0) == 0) {
        v.push_back(e.path().string());
      }
    }
    return v;
  }
};

TEST_F(Store, stored_devices_come_back_in_a_fresh_process) {
  ASSERT_EQ(put("s1", R"({"hum":41,"deviceName":"Den","temp":70.5})"), 0);
  ASSERT_EQ(put("s2", R"({"hum":-3,"deviceName":"Hall"})"), 0);
  const std::string seen = in_child(reload_and_list);
  EXPECT_EQ(seen, "2 s1:zb-s1:41:Den s2:zb-s2:-3:Hall");
}

TEST_F(Store, the_document_is_readable_json_of_ids_and_named_properties) {
  ASSERT_EQ(put("s1", R"({"hum":41,"deviceName":"Den"})"), 0);
  const std::string text = read_file(path("test_sensor"));
  EXPECT_NE(text.find('\n'), std::string::npos) << "one member per line";
  cJSON *doc = cJSON_Parse(text.c_str());
  ASSERT_NE(doc, nullptr);
  EXPECT_STREQ(cJSON_GetObjectItem(doc, "model")->valuestring, "test_sensor");
  const cJSON *dev = cJSON_GetArrayItem(cJSON_GetObjectItem(doc, "devices"), 0);
  EXPECT_STREQ(cJSON_GetObjectItem(dev, "subDeviceId")->valuestring, "s1");
  EXPECT_STREQ(cJSON_GetObjectItem(dev, "another_subDeviceId")->valuestring, "zb-s1");
  const cJSON *props = cJSON_GetObjectItem(dev, "properties");
  EXPECT_EQ(cJSON_GetObjectItem(props, "humidity")->valueint, 41);
  EXPECT_STREQ(cJSON_GetObjectItem(props, "deviceName")->valuestring, "Den");
  // The input gave no battery, so this value comes from the node itself: unset properties are
  // stored too.
  EXPECT_EQ(cJSON_GetObjectItem(props, "battery")->valueint, 100);
  EXPECT_EQ(cJSON_GetObjectItem(props, "broken"), nullptr) << "an unusable row is not stored";
  EXPECT_EQ(fs::path(path("test_sensor")), fs::path(dir) / "objtest" / "test_sensor.json");
  struct stat st {};
  ASSERT_EQ(stat(path("test_sensor").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "account and Wi-Fi details stay the owner's";
  cJSON_Delete(doc);
}

TEST_F(Store, a_device_is_overwritten_in_place_and_kept_once) {
  put("s1", R"({"hum":1})");
  put("s2", R"({"hum":2})");
  put("s1", R"({"hum":11,"deviceName":"New"})");
  EXPECT_EQ(reload(), 2);
  // s1 keeps its first place after the second put, and the count stays 2 although three puts were
  // made.
  EXPECT_EQ(table(), "s1:zb-s1:11:New s2:zb-s2:2:");
}

TEST_F(Store, an_unchanged_device_is_not_rewritten) {
  put("s1", R"({"hum":1})");
  struct stat before {
  }, same{}, changed{};
  ASSERT_EQ(stat(path("test_sensor").c_str(), &before), 0);
  put("s1", R"({"hum":1})");
  ASSERT_EQ(stat(path("test_sensor").c_str(), &same), 0);
  // The inode number tells whether the file was replaced. A rename brings in a new inode, while an
  // untouched file keeps its own, which is a surer sign than a timestamp.
  EXPECT_EQ(same.st_ino, before.st_ino) << "equal content leaves the file alone";
  put("s1", R"({"hum":2})");
  ASSERT_EQ(stat(path("test_sensor").c_str(), &changed), 0);
  EXPECT_NE(changed.st_ino, before.st_ino) << "a change replaces the file";
  EXPECT_FALSE(fs::exists(path("test_sensor") + ".tmp"));
}

TEST_F(Store, a_deleted_device_stays_deleted) {
  put("s1", R"({"hum":1})");
  put("s2", R"({"hum":2})");
  EXPECT_EQ(zonekeeper_uci_del_device(&sensor_head, "s1"), 0);
  // Deleting an id that was not stored counts as success and leaves s2 alone.
  EXPECT_EQ(zonekeeper_uci_del_device(&sensor_head, "never-there"), 0);
  EXPECT_EQ(in_child(reload_and_list), "1 s2:zb-s2:2:");
}

TEST_F(Store, factory_erases_table_and_store) {
  put("s1", R"({"hum":1})");
  zonekeeper_factory();
  EXPECT_EQ(zonekeeper_get_first_node("test_sensor"), nullptr);
  EXPECT_FALSE(fs::exists(path("test_sensor")));
  EXPECT_EQ(in_child([] { return std::to_string(reload()); }), "0");
  // The store keeps working afterwards.
  put("s3", R"({"hum":3})");
  EXPECT_EQ(reload(), 1);
  // The task's factory call must reach the store too, not only zonekeeper_factory.
  zonekeeper_task_factory();
  EXPECT_FALSE(fs::exists(path("test_sensor")));
}

TEST_F(Store, a_document_that_does_not_parse_is_set_aside_and_the_table_starts_empty) {
  // Nothing has been stored yet in this test, so the folder has to be made by hand before a
  // document can be planted.
  fs::create_directories(fs::path(path("test_sensor")).parent_path());
  std::ofstream(path("test_sensor")) << "{\"model\": \"test_sensor\", \"devices\": [{\"subDevi";
  EXPECT_EQ(reload(), 0);
  const auto aside = aside_files("test_sensor");
  ASSERT_EQ(aside.size(), 1u);
  // The aside copy must hold the cut-off text byte for byte, so that nothing of the damaged
  // document is lost.
  EXPECT_EQ(read_file(aside[0]), "{\"model\": \"test_sensor\", \"devices\": [{\"subDevi");
  EXPECT_FALSE(fs::exists(path("test_sensor")));
  EXPECT_EQ(put("s1", R"({"hum":1})"), 0);
  EXPECT_EQ(reload(), 1);
}

TEST_F(Store, a_document_that_cannot_be_read_is_set_aside_never_overwritten) {
  // A folder in the document's place cannot be read (EISDIR), for root too, as an
  // I/O or permission error would not be: it is not taken for "nothing stored".
  fs::create_directories(path("test_sensor"));
  std::ofstream(path("test_sensor") + "/kept") << "devices";
  EXPECT_EQ(reload(), 0);
  // This put needs the folder out of the way, since a file cannot be renamed over a directory.
  EXPECT_EQ(put("s1", R"({"hum":1})"), 0);
  const auto aside = aside_files("test_sensor");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0] + "/kept"), "devices");
  EXPECT_EQ(reload(), 1);
}

TEST_F(Store, a_document_of_another_form_is_set_aside) {
  fs::create_directories(fs::path(path("test_sensor")).parent_path());
  // Valid JSON, but the model named inside is not the one the file name stands for.
  std::ofstream(path("test_sensor")) << R"({"model":"test_hub","devices":[]})";
  EXPECT_EQ(reload(), 0);
  EXPECT_EQ(aside_files("test_sensor").size(), 1u);
}

TEST_F(Store, bad_entries_are_set_aside_with_the_document_and_good_ones_kept) {
  fs::create_directories(fs::path(path("test_sensor")).parent_path());
  // One good entry stands among four bad ones: an empty id, no id, a number instead of an object,
  // and an id of 40 characters. The load must return 1.
  std::ofstream(path("test_sensor")) << R"({"model":"test_sensor","devices":[
      {"subDeviceId":"ok","another_subDeviceId":"zb","properties":{"humidity":5}},
      {"subDeviceId":""}, {"another_subDeviceId":"no id"}, 7,
      {"subDeviceId":"0123456789012345678901234567890123456789"}]})";
  EXPECT_EQ(reload(), 1);
  EXPECT_EQ(table(), "ok:zb:5:");
  EXPECT_EQ(aside_files("test_sensor").size(), 1u);
  EXPECT_EQ(in_child(reload_and_list), "1 ok:zb:5:") << "the good entries were written back";
}

// Counts calls in this process only. The forked child loads with zonekeeper_add_device and does
// not touch it.
int loaded_calls = 0;
// Like the services' load callbacks: change the node, then put it in the table and the store.
int mark_offline(const char *model, device_node_t *node) {
  ++loaded_calls;
  cJSON *j = cJSON_Parse(R"({"onlineStatus":0,"deviceName":"off"})");
  obj_model_parse_device_property(model, j, node);
  cJSON_Delete(j);
  zonekeeper_add_device(model, node);
  // Writes the store while the load that called this is still going through its devices.
  return zonekeeper_uci_add_device(node->head, node);
}

TEST_F(Store, a_load_callback_may_store_what_it_is_given) {
  put("s1", R"({"hum":1,"onlineStatus":1})");
  put("s2", R"({"hum":2,"onlineStatus":1})");
  zonekeeper_deinit_device_table();
  zonekeeper_init_device_table(register_models);
  // Storing s1 from the callback must not cost the load its s2. Both come back with their own
  // humidity and the new name "off".
  EXPECT_EQ(zonekeeper_uci_load_device(&sensor_head, mark_offline), 2);
  EXPECT_EQ(loaded_calls, 2);
  EXPECT_EQ(in_child(reload_and_list), "2 s1:zb-s1:1:off s2:zb-s2:2:off");
}

// A child writes ever higher humidity values to s0 among 30 devices and reports each
// committed value; it is killed at a random point. The store must load and hold the
// last reported value or the one in flight.
TEST_F(Store, kill_during_writes_never_loses_the_last_committed_state) {
  for (int i = 0; i < 30; ++i) {
    put(("s" + std::to_string(i)).c_str(), R"({"hum":0,"deviceName":"sensor"})");
  }
  // A fixed seed gives the same row of kill points on each run with the same C library; the exact
  // moment of the kill still varies.
  std::srand(7);
  int last_seen = 0;
  for (int round = 0; round < 25; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      // Drops the table inherited through fork, so the child counts on from what the files hold.
      reload();
      device_node_t *s0 = zonekeeper_find_device_safe("test_sensor", "s0");
      int32_t value = 0;
      std::memcpy(&value, static_cast<char *>(s0->priv) + 16, 4);
      for (;;) {
        ++value;
        std::memcpy(static_cast<char *>(s0->priv) + 16, &value, 4);
        if (zonekeeper_uci_add_device(&sensor_head, s0) != 0) {
          _exit(3);
        }
        // Reported only after the store call returned 0, so a value in the pipe is a committed
        // one. Four bytes go into a pipe in one piece, so the parent does not read half a value.
        if (write(fds[1], &value, sizeof value) != sizeof value) {
          _exit(4);
        }
      }
    }
    close(fds[1]);
    // Between 1 and 40 reports are read before the kill.
    const int wanted = 1 + std::rand() % 40;
    int32_t value = 0;
    int got = 0;
    while (got < wanted && read(fds[0], &value, sizeof value) == sizeof value) {
      ++got;
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // Ends at end of file, as the parent's write end is closed and the child is dead. A read that
    // returns 0 leaves value at the last report.
    while (read(fds[0], &value, sizeof value) == sizeof value) {
      // drain what the child committed before it died
    }
    close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own, status " << status;
    // The child starts at the stored value plus one: after a round that ended with 12, its first
    // report is 13.
    ASSERT_GT(value, last_seen);

    ASSERT_EQ(reload(), 30) << "round " << round;
    ASSERT_TRUE(aside_files("test_sensor").empty()) << "round " << round;
    const device_node_t *s0 = zonekeeper_find_device_safe("test_sensor", "s0");
    int32_t stored = 0;
    std::memcpy(&stored, static_cast<const char *>(s0->priv) + 16, 4);
    // A kill between commit and report leaves the store one ahead: with 17 reported and 18 already
    // committed, stored is 18. Anything lower is a lost write.
    EXPECT_TRUE(stored == value || stored == value + 1)
        << "round " << round << ": committed " << value << ", stored " << stored;
    // Takes the stored value, not the reported one, because the next child starts from the store.
    last_seen = stored;
  }
}

}  // namespace
