// libobject figures, each next to an anchor measured in the same run:
//  - task queue: messages per second from another thread into the task handler,
//    against a plain mutex+condvar queue handing the same copies to a consumer thread;
//  - store: time and bytes written per device update with 30 devices stored, against
//    a bare write+fsync+rename of the same bytes.
// The store runs in $HUB_BENCH_STATE_DIR (default /var/tmp), which should sit on the
// medium of interest (a tmpfs makes fsync free). Medians over 5 repetitions.
#include <benchmark/benchmark.h>

#include <cjson/cJSON.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "obj_model.h"
#include "obj_model_property.h"
#include "zonekeeper_device.h"
#include "zonekeeper_task.h"
#include "zonekeeper_uci.h"

namespace {

constexpr int kBatch = 1000;      // messages per iteration
constexpr int kTextLen = 300;     // a typical bus text
constexpr int kDevices = 30;

const std::string &text() {
  static const std::string t = [] {
    std::string s = R"({"method":"propertyNotify","deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA","data":{)";
    s.resize(kTextLen - 2, 'x');
    return s + "}}";
  }();
  return t;
}

// ---- task queue ----

std::atomic<long> handled{0};
void count_handler(zonekeeper_task_msg_t *msg) {
  benchmark::DoNotOptimize(msg->text[0]);
  handled.fetch_add(1, std::memory_order_release);
}

void BM_TaskQueue(benchmark::State &state) {
  zonekeeper_task_init(count_handler, 1);
  std::thread task([] { zonekeeper_task_main_loop(0); });
  const std::string &t = text();
  long target = handled.load();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      zonekeeper_task_send_msg(ZK_TASK_MSG_BUS, t.data(), static_cast<int>(t.size()));
    }
    target += kBatch;
    while (handled.load(std::memory_order_acquire) < target) {
      std::this_thread::yield();
    }
  }
  zonekeeper_task_stop();
  task.join();
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// Anchor: copies of the same text through a mutex, a condition variable and a deque.
void BM_PlainQueue(benchmark::State &state) {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> q;
  bool stop = false;
  std::atomic<long> done{0};
  std::thread consumer([&] {
    std::unique_lock<std::mutex> l(mu);
    for (;;) {
      cv.wait(l, [&] { return stop || !q.empty(); });
      if (q.empty()) {
        return;
      }
      std::string m = std::move(q.front());
      q.pop_front();
      l.unlock();
      benchmark::DoNotOptimize(m[0]);
      done.fetch_add(1, std::memory_order_release);
      l.lock();
    }
  });
  const std::string &t = text();
  long target = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      {
        std::lock_guard<std::mutex> g(mu);
        q.emplace_back(t);
      }
      cv.notify_one();
    }
    target += kBatch;
    while (done.load(std::memory_order_acquire) < target) {
      std::this_thread::yield();
    }
  }
  {
    std::lock_guard<std::mutex> g(mu);
    stop = true;
  }
  cv.notify_one();
  consumer.join();
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// ---- store ----

// The sensor model's 13 properties over its 240-byte record.
const std::array<obj_model_property_t, 13> sensor_props = {{
    {"virtual", nullptr, OBJ_TYPE_UINT, 1, 4, 1},
    {"using", nullptr, OBJ_TYPE_UINT, 0, 3, 1},
    {"onlineStatus", nullptr, OBJ_TYPE_UINT, 1, 5, 1},
    {"masterSensor", nullptr, OBJ_TYPE_INT, 0, 6, 2},
    {"tempInF", "temp", OBJ_TYPE_DOUBLE, 1, 8, 8},
    {"humidity", "hum", OBJ_TYPE_INT, 1, 16, 4},
    {"battery", nullptr, OBJ_TYPE_UINT, 1, 20, 1},
    {"version", "ZigbeeVersion", OBJ_TYPE_TEXT, 1, 51, 30},
    {"deviceName", nullptr, OBJ_TYPE_TEXT, 1, 81, 50},
    {"zigbeeMac", nullptr, OBJ_TYPE_TEXT, 1, 131, 50},
    {"BTMac", nullptr, OBJ_TYPE_TEXT, 0, 181, 50},
    {"GW_RX_RSSI", nullptr, OBJ_TYPE_UINT, 0, 231, 1},
    {"tempUnit", nullptr, OBJ_TYPE_UNIT, 1, 232, 4},
}};

obj_model_head_t sensor_head = {
    .priv_size = 240,
    .name = "bench_sensor",
    .property = sensor_props.data(),
};

void register_sensor(obj_list_t *list) {
  sensor_head.property_count = sensor_props.size();
  obj_list_init(&sensor_head.devices);
  obj_list_add(&sensor_head.link, list);
}

std::string bench_dir() {
  const char *env = std::getenv("HUB_BENCH_STATE_DIR");
  std::string base = env != nullptr ? env : "/var/tmp";
  char tmpl[512];
  std::snprintf(tmpl, sizeof tmpl, "%s/objbench.XXXXXX", base.c_str());
  return mkdtemp(tmpl) != nullptr ? tmpl : "";
}

struct store_setup {
  std::string dir;
  std::string path;
  store_setup() {
    dir = bench_dir();
    setenv("HUB_STATE_DIR", dir.c_str(), 1);
    zonekeeper_uci_set_program("bench");
    zonekeeper_init_device_table(register_sensor);
    for (int i = 0; i < kDevices; ++i) {
      device_node_t *n = obj_model_gen_node("bench_sensor");
      std::snprintf(n->subDeviceId, OBJ_ID_LEN, "A1B2C3D4E5F6%04d", i);
      std::snprintf(n->another_subDeviceId, OBJ_ID_LEN, "00124B00%08X", i);
      cJSON *p = cJSON_Parse(R"({"virtual":0,"onlineStatus":1,"temp":71.2,"hum":45,"battery":90,
        "version":"1.0.3","deviceName":"Living room","zigbeeMac":"00:12:4B:00:1C:2D:3E:4F","tempUnit":1})");
      obj_model_parse_device_property("bench_sensor", p, n);
      cJSON_Delete(p);
      zonekeeper_add_device("bench_sensor", n);
      zonekeeper_uci_add_device(&sensor_head, n);
      obj_model_free_node(n);
    }
    char buf[512];
    path = zonekeeper_uci_path("bench_sensor", buf, sizeof buf);
  }
  ~store_setup() {
    zonekeeper_deinit_device_table();
    std::filesystem::remove_all(dir);
  }
};

void BM_StoreUpdate(benchmark::State &state) {
  store_setup s;
  device_node_t *node = zonekeeper_find_device_safe("bench_sensor", "A1B2C3D4E5F60015");
  int32_t hum = 40;
  for (auto _ : state) {
    hum = hum == 40 ? 41 : 40;  // a real change every time
    std::memcpy(static_cast<char *>(node->priv) + 16, &hum, sizeof hum);
    if (zonekeeper_uci_add_device(&sensor_head, node) != 0) {
      state.SkipWithError("store write failed");
      break;
    }
  }
  const auto bytes = static_cast<double>(std::filesystem::file_size(s.path));
  state.counters["bytes_per_update"] = bytes;
}

// Anchor: the same document bytes, written to a temporary file, flushed and renamed.
void BM_BareWriteFsyncRename(benchmark::State &state) {
  store_setup s;
  std::ifstream f(s.path);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string doc = ss.str();
  const std::string tmp = s.path + ".tmp";
  for (auto _ : state) {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, doc.data(), doc.size()) != static_cast<ssize_t>(doc.size()) || ::fsync(fd) != 0 ||
        ::close(fd) != 0 || ::rename(tmp.c_str(), s.path.c_str()) != 0) {
      state.SkipWithError("bare write failed");
      break;
    }
  }
  state.counters["bytes_per_update"] = static_cast<double>(doc.size());
}

BENCHMARK(BM_TaskQueue)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PlainQueue)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_StoreUpdate)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareWriteFsyncRename)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// Console output, then each median next to its anchor as a ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) {
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") {
        continue;
      }
      const std::string name = r.run_name.function_name;
      const auto items = r.counters.find("items_per_second");
      if (items != r.counters.end()) {
        rate_[name] = items->second.value;
      }
      time_us_[name] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e6;
      const auto bytes = r.counters.find("bytes_per_update");
      if (bytes != r.counters.end()) {
        bytes_[name] = bytes->second.value;
      }
    }
  }

  void print_ratios() {
    std::printf("\n");
    if (rate_.count("BM_TaskQueue") && rate_.count("BM_PlainQueue")) {
      std::printf("task queue: %.0f msg/s, plain mutex+condvar queue: %.0f msg/s, ratio %.2f\n",
                  rate_["BM_TaskQueue"], rate_["BM_PlainQueue"], rate_["BM_TaskQueue"] / rate_["BM_PlainQueue"]);
    }
    if (time_us_.count("BM_StoreUpdate") && time_us_.count("BM_BareWriteFsyncRename")) {
      std::printf("store update (30 devices): %.1f us, %.0f bytes; bare write+fsync+rename: %.1f us; ratio %.2f\n",
                  time_us_["BM_StoreUpdate"], bytes_["BM_StoreUpdate"], time_us_["BM_BareWriteFsyncRename"],
                  time_us_["BM_StoreUpdate"] / time_us_["BM_BareWriteFsyncRename"]);
    }
  }

 private:
  std::map<std::string, double> rate_, time_us_, bytes_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
