// libobject figures, each next to an anchor measured in the same run:
//  - task queue: messages per second from another thread into the task handler,
//    against a plain mutex+condvar queue handing the same copies to a consumer thread
//    (batches of both alternate within one run);
//  - store: time and bytes written per device update with 30 devices stored, against
//    a bare write+fsync+rename of the same bytes (and that plus the folder flush).
// The store runs in $HUB_BENCH_STATE_DIR (default /var/tmp), which should sit on the
// medium of interest (a tmpfs makes fsync free). Medians over 5 repetitions.
#include <benchmark/benchmark.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <array>
#include <chrono>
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
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "device_store.h"
#include "device_table.h"
#include "obj_model.h"
#include "obj_model_property.h"
#include "task_loop.h"

namespace {

constexpr int kBatch = 1000;   // messages per iteration
constexpr int kTextLen = 300;  // a typical bus text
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

// Anchor: copies of the same text through a mutex, a condition variable and a deque,
// to a consumer thread.
struct plain_queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> q;
  bool stop = false;
  std::atomic<long> done{0};
  std::thread consumer;

  plain_queue()
      : consumer([this] {
          std::unique_lock<std::mutex> l(mu);
          for (;;) {
            cv.wait(l, [this] { return stop || !q.empty(); });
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
        }) {}
  ~plain_queue() {
    {
      std::lock_guard<std::mutex> g(mu);
      stop = true;
    }
    cv.notify_one();
    consumer.join();
  }
  void send(const std::string &t) {
    {
      std::lock_guard<std::mutex> g(mu);
      q.emplace_back(t);
    }
    cv.notify_one();
  }
};

double median_of(std::vector<double> v) {
  if (v.empty()) {
    return 0.0;
  }
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Each iteration hands one batch to the task and one to the plain queue, back to back,
// so load on a shared machine hits both alike; the figures are the medians of the
// per-batch rates.
void BM_TaskQueueVsPlain(benchmark::State &state) {
  zonekeeper_task_init(count_handler, 1);
  std::thread task([] { zonekeeper_task_main_loop(0); });
  plain_queue plain;
  const std::string &t = text();
  long task_target = handled.load();
  long plain_target = 0;
  std::vector<double> task_rate, plain_rate;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      zonekeeper_task_send_msg(ZK_TASK_MSG_BUS, t.data(), static_cast<int>(t.size()));
    }
    task_target += kBatch;
    while (handled.load(std::memory_order_acquire) < task_target) {
      std::this_thread::yield();
    }
    const auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      plain.send(t);
    }
    plain_target += kBatch;
    while (plain.done.load(std::memory_order_acquire) < plain_target) {
      std::this_thread::yield();
    }
    const auto t2 = std::chrono::steady_clock::now();
    task_rate.push_back(kBatch / std::chrono::duration<double>(t1 - t0).count());
    plain_rate.push_back(kBatch / std::chrono::duration<double>(t2 - t1).count());
  }
  zonekeeper_task_stop();
  task.join();
  state.counters["task_msg_s"] = median_of(task_rate);
  state.counters["plain_msg_s"] = median_of(plain_rate);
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

// Each iteration makes one real change to one of the 30 stored devices, then writes
// the resulting document's bytes the bare way to a second file: the two run back to
// back, so disk load on a shared machine hits both alike. Medians of each.
void BM_StoreUpdateVsBare(benchmark::State &state) {
  store_setup s;
  device_node_t *node = zonekeeper_find_device_safe("bench_sensor", "A1B2C3D4E5F60015");
  const std::string bare = s.dir + "/bare.json";
  const std::string bare_tmp = bare + ".tmp";
  std::vector<double> store_us, bare_us, bare_dir_us;
  int32_t hum = 40;
  std::string doc;
  for (auto _ : state) {
    hum = hum == 40 ? 41 : 40;  // a real change every time
    std::memcpy(static_cast<char *>(node->priv) + 16, &hum, sizeof hum);
    const auto t0 = std::chrono::steady_clock::now();
    if (zonekeeper_uci_add_device(&sensor_head, node) != 0) {
      state.SkipWithError("store write failed");
      break;
    }
    const auto t1 = std::chrono::steady_clock::now();
    state.PauseTiming();
    std::ifstream f(s.path);
    std::stringstream ss;
    ss << f.rdbuf();
    doc = ss.str();
    state.ResumeTiming();
    const auto t2 = std::chrono::steady_clock::now();
    const int fd = ::open(bare_tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, doc.data(), doc.size()) != static_cast<ssize_t>(doc.size()) || ::fsync(fd) != 0 ||
        ::close(fd) != 0 || ::rename(bare_tmp.c_str(), bare.c_str()) != 0) {
      state.SkipWithError("bare write failed");
      break;
    }
    const auto t3 = std::chrono::steady_clock::now();
    // Second anchor: the bare write once more, plus the folder flush the store adds so
    // that the rename itself survives a power cut.
    const int fd2 = ::open(bare_tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int dfd = ::open(s.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd2 < 0 || dfd < 0 || ::write(fd2, doc.data(), doc.size()) != static_cast<ssize_t>(doc.size()) ||
        ::fsync(fd2) != 0 || ::close(fd2) != 0 || ::rename(bare_tmp.c_str(), bare.c_str()) != 0 || ::fsync(dfd) != 0 ||
        ::close(dfd) != 0) {
      state.SkipWithError("bare write with folder flush failed");
      break;
    }
    const auto t4 = std::chrono::steady_clock::now();
    store_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    bare_us.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
    bare_dir_us.push_back(std::chrono::duration<double, std::micro>(t4 - t3).count());
  }
  state.counters["store_us"] = median_of(store_us);
  state.counters["bare_us"] = median_of(bare_us);
  state.counters["bare_dir_us"] = median_of(bare_dir_us);
  state.counters["bytes_per_update"] = static_cast<double>(doc.size());
}

BENCHMARK(BM_TaskQueueVsPlain)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_StoreUpdateVsBare)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// Console output, then each median next to its anchor as a ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) {
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") {
        continue;
      }
      for (const char *c : {"task_msg_s", "plain_msg_s", "store_us", "bare_us", "bare_dir_us", "bytes_per_update"}) {
        const auto it = r.counters.find(c);
        if (it != r.counters.end()) {
          store_[c] = it->second.value;
        }
      }
    }
  }

  void print_ratios() {
    std::printf("\n");
    if (store_.count("task_msg_s") && store_["plain_msg_s"] > 0) {
      std::printf("task queue: %.0f msg/s, plain mutex+condvar queue: %.0f msg/s, ratio %.2f\n", store_["task_msg_s"],
                  store_["plain_msg_s"], store_["task_msg_s"] / store_["plain_msg_s"]);
    }
    if (store_.count("store_us") && store_["bare_us"] > 0) {
      std::printf(
          "store update (30 devices): %.1f us, %.0f bytes; bare write+fsync+rename of the same bytes: "
          "%.1f us; ratio %.2f\n",
          store_["store_us"], store_["bytes_per_update"], store_["bare_us"], store_["store_us"] / store_["bare_us"]);
      std::printf("  the same with the folder flush the store does as well: %.1f us; ratio %.2f\n",
                  store_["bare_dir_us"], store_["store_us"] / store_["bare_dir_us"]);
    }
  }

 private:
  std::map<std::string, double> store_;  // medians by counter name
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
