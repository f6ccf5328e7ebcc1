// zonekeeper with 30 sensors, end to end through the broker, each figure next to
// an anchor measured in the same run:
//  1. getSubdevData from the cloud's side and back (30 sensors listed) against a
//     raw bus round trip of the same sizes between two plain MQTT clients, p50/p99;
//  2. sensor reports from the simulator to the cloud topic: data reports per
//     second zonekeeper sustains, against a raw libmosquitto relay in its place
//     (zonekeeper stopped meanwhile) that takes the same messages from the
//     simulator and publishes one report of zonekeeper's size for each, and
//     against the broker carrying as many messages between two plain clients;
//  3. zonekeeper's CPU over 60 s idle with the ticks and the sensors' own
//     reports running (goal < 0.2 % of one core), against the broker's; peak RSS;
//     bytes written to the store per sensor report, changed and unchanged, and per
//     hour with 30 sensors each reporting a changed reading once a minute.
// Processes: a private broker, zbsim -n 30 and zonekeeper as shipped (log level
// 6 to a pty; ZK_BENCH_LOG_LEVEL=2 shows what the log lines cost). Run from the
// release build: build/release/bin/zonekeeper_bench.
#include <benchmark/benchmark.h>

#include <mosquitto.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zkrig.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int SENSORS = 30;
constexpr int ROUND_TRIPS = 500;
constexpr int WARMUP = 50;
constexpr int BURST_ROUNDS = 20;  // reports per sensor in the throughput run
constexpr int IDLE_S = 60;
constexpr int STORE_REPORTS = 20;
// zonekeeper writes held readings up to 10 s after the first change (its store's
// commit delay at time scale 1): a store figure waits that long and a margin.
constexpr int STORE_SETTLE_MS = 11500;
constexpr int MINUTE_PACE_MS = 60000 / SENSORS;  // 30 sensors, each once a minute

zkrig::Hub *g_hub = nullptr;

bool setUp() {
  if (g_hub) {
    return true;
  }
  setenv("HUB_BINARY_DIR", HUB_BINARY_DIR, 0);
  static zkrig::Hub hub;
  zkrig::Options o;
  o.sensors = SENSORS;
  o.zbsimArgs = {"-q"};
  if (const char *level = std::getenv("ZK_BENCH_LOG_LEVEL")) {
    o.logLevel = std::atoi(level);
  }
  if (!zkrig::start(hub, o)) {
    return false;
  }
  for (int n = 1; n <= SENSORS; ++n) {
    if (!zkrig::addAndJoin(hub, n)) {
      std::fprintf(stderr, "sensor %d does not join\n", n);
      return false;
    }
  }
  g_hub = &hub;
  return true;
}

// ---- a plain MQTT client that counts (and posts) what matches ----
struct Raw {
  mosquitto *m = nullptr;
  sem_t got;
  const char *match = nullptr;  // payload substring that counts; null: all
  std::atomic<long> count{0};
  std::mutex sampleLock;
  std::string sample;  // the first message that matched
};

bool matches(const char *match, const mosquitto_message *msg) {
  return !match ||
         (msg->payloadlen > 0 && memmem(msg->payload, static_cast<size_t>(msg->payloadlen), match, std::strlen(match)));
}

void onRaw(mosquitto *, void *obj, const mosquitto_message *msg) {
  auto *r = static_cast<Raw *>(obj);
  if (matches(r->match, msg)) {
    if (r->count.fetch_add(1) == 0) {
      std::lock_guard<std::mutex> lock(r->sampleLock);
      r->sample.assign(static_cast<const char *>(msg->payload), static_cast<size_t>(msg->payloadlen));
    }
    sem_post(&r->got);
  }
}

// The raw relay in zonekeeper's place: one report to the cloud topic for every
// sensor report from the simulator, as plain libmosquitto does it (QoS 1, its
// loop thread, publishing from the message callback).
struct Relay {
  mosquitto *m = nullptr;
  sem_t acked;         // subscribe and unsubscribe acknowledgements
  std::string report;  // what it publishes: a report zonekeeper sent
};

void onRelay(mosquitto *m, void *obj, const mosquitto_message *msg) {
  auto *r = static_cast<Relay *>(obj);
  if (matches("\"method\":\"propertyNotify\"", msg)) {
    mosquitto_publish(m, nullptr, "hub/q/11/json/2", static_cast<int>(r->report.size()), r->report.data(), 1, false);
  }
}

void onRelaySubscribe(mosquitto *, void *obj, int, int, const int *) { sem_post(&static_cast<Relay *>(obj)->acked); }

void onRelayUnsubscribe(mosquitto *, void *obj, int) { sem_post(&static_cast<Relay *>(obj)->acked); }

// Echo for the raw round trip: answers every request with a reply of replySize.
struct Echo {
  mosquitto *m = nullptr;
  std::string reply;
};

void onEcho(mosquitto *m, void *obj, const mosquitto_message *) {
  auto *e = static_cast<Echo *>(obj);
  mosquitto_publish(m, nullptr, "bench/ans", static_cast<int>(e->reply.size()), e->reply.data(), 1, false);
}

mosquitto *client(const hub_broker_t &b, const char *id, void *obj,
                  void (*onMessage)(mosquitto *, void *, const mosquitto_message *), const char *topic) {
  mosquitto *m = mosquitto_new(id, true, obj);
  mosquitto_message_callback_set(m, onMessage);
  if (mosquitto_connect(m, b.host, b.port, 30) != MOSQ_ERR_SUCCESS ||
      (topic && mosquitto_subscribe(m, nullptr, topic, 1) != MOSQ_ERR_SUCCESS) ||
      mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(m);
    return nullptr;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // subscription acknowledged
  return m;
}

void close(mosquitto *m) {
  if (m) {
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
  }
}

bool waitSem(sem_t *s, int ms) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += (ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return sem_timedwait(s, &ts) == 0;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

double usSince(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

// ---- /proc figures ----

long statusKb(pid_t pid, const char *key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) {
      return std::stol(line.substr(std::strlen(key)));
    }
  }
  return -1;
}

// 1. getSubdevData and back vs a raw round trip of the same sizes.
void BM_GetSubdevData30(benchmark::State &state) {
  if (!setUp()) {
    state.SkipWithError("the hub does not come up");
    return;
  }
  const hub_broker_t &b = g_hub->broker;
  Raw answers;
  sem_init(&answers.got, 0, 0);
  answers.match = "\"method\":\"getSubdevData\"";
  answers.m = client(b, "bench-cloud", &answers, onRaw, "hub/q/11/json/2");
  Raw rawBack;
  sem_init(&rawBack.got, 0, 0);
  rawBack.m = client(b, "bench-raw-a", &rawBack, onRaw, "bench/ans");
  Echo echo;
  echo.m = client(b, "bench-raw-b", &echo, onEcho, "bench/req");
  if (!answers.m || !rawBack.m || !echo.m) {
    state.SkipWithError("bench clients do not connect");
    return;
  }
  const std::string request = R"({"method":"getSubdevData","traceId":"bench-00000","data":{}})";
  // The answer's size, for the raw path.
  zkrig::skipAll(*g_hub);
  zkrig::cloudSend(*g_hub, request);
  const std::string answer = zkrig::next(*g_hub, "getSubdevData");
  echo.reply.assign(answer.size(), 'x');
  waitSem(&answers.got, 5000);

  std::vector<double> zk;
  std::vector<double> raw;
  int n = 0;
  bool lost = false;
  const double cpu0 = hubtest::cpuSeconds(g_hub->zk->pid);
  for (auto _ : state) {
    const auto z0 = Clock::now();
    mosquitto_publish(answers.m, nullptr, "hub/q/9/json/11", static_cast<int>(request.size()), request.data(), 1,
                      false);
    lost |= !waitSem(&answers.got, 5000);
    const double z = usSince(z0);
    const auto r0 = Clock::now();
    mosquitto_publish(rawBack.m, nullptr, "bench/req", static_cast<int>(request.size()), request.data(), 1, false);
    lost |= !waitSem(&rawBack.got, 5000);
    const double r = usSince(r0);
    state.SetIterationTime(z / 1e6);
    if (++n > WARMUP) {
      zk.push_back(z);
      raw.push_back(r);
    }
  }
  if (lost) {
    state.SkipWithError("an answer did not come");
  }
  // Where the time goes: zonekeeper's own CPU per request (every thread, in ns).
  state.counters["zk_cpu_us_per_request"] = (hubtest::cpuSeconds(g_hub->zk->pid) - cpu0) * 1e6 / n;
  state.counters["answer_bytes"] = static_cast<double>(answer.size());
  state.counters["zk_p50_us"] = percentile(zk, 0.5);
  state.counters["zk_p99_us"] = percentile(zk, 0.99);
  state.counters["raw_p50_us"] = percentile(raw, 0.5);
  state.counters["raw_p99_us"] = percentile(raw, 0.99);
  state.counters["ratio_p50"] = percentile(zk, 0.5) / percentile(raw, 0.5);
  state.counters["ratio_p99"] = percentile(zk, 0.99) / percentile(raw, 0.99);
  close(answers.m);
  close(rawBack.m);
  close(echo.m);
  sem_destroy(&answers.got);
  sem_destroy(&rawBack.got);
}

// 2. Reports from the simulator to the cloud topic vs a raw relay in zonekeeper's
// place and vs the broker's own rate.
void BM_Reports30(benchmark::State &state) {
  if (!setUp()) {
    state.SkipWithError("the hub does not come up");
    return;
  }
  const hub_broker_t &b = g_hub->broker;
  const pid_t zk = g_hub->zk->pid;
  const long total = static_cast<long>(SENSORS) * BURST_ROUNDS;
  Raw reports;
  sem_init(&reports.got, 0, 0);
  reports.match = "\"method\":\"reportSubdevData\"";
  reports.m = client(b, "bench-reports", &reports, onRaw, "hub/q/11/json/2");
  Raw plain;
  sem_init(&plain.got, 0, 0);
  plain.m = client(b, "bench-plain-in", &plain, onRaw, "bench/flood");
  mosquitto *sender = client(b, "bench-plain-out", nullptr, onRaw, nullptr);
  Relay relay;
  sem_init(&relay.acked, 0, 0);
  relay.m = client(b, "bench-relay", &relay, onRelay, nullptr);
  if (!reports.m || !plain.m || !sender || !relay.m) {
    state.SkipWithError("bench clients do not connect");
    return;
  }
  mosquitto_subscribe_callback_set(relay.m, onRelaySubscribe);
  mosquitto_unsubscribe_callback_set(relay.m, onRelayUnsubscribe);
  const std::string payload =
      R"({"method":"propertyNotify","deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA","subDeviceId":"00158d0000000001",)"
      R"("traceId":"1797830000000","data":{"tempInF":68.5,"humidity":41,"battery":100,"GW_RX_RSSI":-51,)"
      R"("version":"1.0.0","zigbeeMac":"00158d0000000001","online":true}})";
  std::vector<double> zkRates;
  std::vector<double> relayRates;
  std::vector<double> busRates;
  bool lost = false;
  auto waitAll = [&](sem_t *got) {
    for (long i = 0; i < total && !lost; ++i) {
      lost = !waitSem(got, 10000);
    }
  };
  auto burst = [&] {
    const auto t0 = Clock::now();
    zkrig::steer(*g_hub, "report", R"({"count":)" + std::to_string(BURST_ROUNDS) + "}");
    waitAll(&reports.got);
    return usSince(t0) / 1e6;
  };
  double zkCpu = 0;
  for (auto _ : state) {
    // zonekeeper, with what it does behind the burst (status reports, store writes).
    const double cpu0 = hubtest::cpuSeconds(zk);
    const double zs = burst();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    zkCpu += hubtest::cpuSeconds(zk) - cpu0;
    {
      std::lock_guard<std::mutex> lock(reports.sampleLock);
      relay.report = reports.sample;
    }

    // The relay with zonekeeper stopped; what waited for zonekeeper meanwhile it
    // handles once it goes on, before the next figure.
    kill(zk, SIGSTOP);
    lost |=
        mosquitto_subscribe(relay.m, nullptr, "hub/q/2/json/3", 1) != MOSQ_ERR_SUCCESS || !waitSem(&relay.acked, 5000);
    const double rs = burst();
    lost |=
        mosquitto_unsubscribe(relay.m, nullptr, "hub/q/2/json/3") != MOSQ_ERR_SUCCESS || !waitSem(&relay.acked, 5000);
    kill(zk, SIGCONT);
    waitAll(&reports.got);

    // The broker alone, one hop.
    const auto p0 = Clock::now();
    for (long i = 0; i < total; ++i) {
      mosquitto_publish(sender, nullptr, "bench/flood", static_cast<int>(payload.size()), payload.data(), 1, false);
    }
    waitAll(&plain.got);
    const double ps = usSince(p0) / 1e6;
    state.SetIterationTime(zs);
    zkRates.push_back(static_cast<double>(total) / zs);
    relayRates.push_back(static_cast<double>(total) / rs);
    busRates.push_back(static_cast<double>(total) / ps);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (lost) {
    state.SkipWithError("reports went missing");
  }
  state.counters["zk_cpu_us_per_report"] = zkCpu * 1e6 / static_cast<double>(total * static_cast<long>(zkRates.size()));
  state.counters["reports_per_run"] = static_cast<double>(total);
  state.counters["report_bytes"] = static_cast<double>(relay.report.size());
  state.counters["zk_reports_per_s"] = percentile(zkRates, 0.5);
  state.counters["relay_reports_per_s"] = percentile(relayRates, 0.5);
  state.counters["ratio_relay"] = percentile(zkRates, 0.5) / percentile(relayRates, 0.5);
  state.counters["bus_msgs_per_s"] = percentile(busRates, 0.5);
  state.counters["ratio"] = percentile(zkRates, 0.5) / percentile(busRates, 0.5);
  close(reports.m);
  close(plain.m);
  close(sender);
  close(relay.m);
  sem_destroy(&relay.acked);
}

// Store writes seen as renames over the model documents.
struct StoreWatch {
  int fd = -1;
  std::string dir;
  long bytes = 0;
  long writes = 0;
  void drain() {
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
      for (char *p = buf; p < buf + n;) {
        auto *e = reinterpret_cast<inotify_event *>(p);
        if ((e->mask & IN_MOVED_TO) && e->len) {
          struct stat st;
          if (stat((dir + "/" + e->name).c_str(), &st) == 0) {
            bytes += st.st_size;
          }
          ++writes;
        }
        p += sizeof(inotify_event) + e->len;
      }
    }
  }
};

// 3. Idle CPU, RSS, store bytes per report.
void BM_Idle30(benchmark::State &state) {
  if (!setUp()) {
    state.SkipWithError("the hub does not come up");
    return;
  }
  const pid_t zk = g_hub->zk->pid;
  const pid_t broker = g_hub->broker.pid;
  double zkCpu = 0;
  double brokerCpu = 0;
  for (auto _ : state) {
    const double z0 = hubtest::cpuSeconds(zk);
    const double b0 = hubtest::cpuSeconds(broker);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(IDLE_S));
    const double wall = usSince(t0) / 1e6;
    zkCpu = (hubtest::cpuSeconds(zk) - z0) / wall * 100;
    brokerCpu = (hubtest::cpuSeconds(broker) - b0) / wall * 100;
    state.SetIterationTime(wall);
  }
  state.counters["zk_cpu_pct"] = zkCpu;
  state.counters["broker_cpu_pct"] = brokerCpu;
  state.counters["cpu_ratio"] = brokerCpu > 0 ? zkCpu / brokerCpu : 0;
  state.counters["goal_pct"] = 0.2;
  state.counters["zk_peak_rss_kb"] = static_cast<double>(statusKb(zk, "VmHWM:"));
  state.counters["broker_peak_rss_kb"] = static_cast<double>(statusKb(broker, "VmHWM:"));

  // Store bytes per report: changed readings rewrite the sensors' document,
  // unchanged ones must not write at all.
  StoreWatch w;
  w.dir = g_hub->dir.file("state") + "/zonekeeper";
  w.fd = inotify_init1(IN_NONBLOCK);
  // Creations of the temporary file between the renames keep inotify from
  // merging back-to-back renames into one event.
  inotify_add_watch(w.fd, w.dir.c_str(), IN_MOVED_TO | IN_CREATE);
  auto run = [&](const std::string &payload, int reports, const char *method) {
    zkrig::skipAll(*g_hub);
    for (int i = 0; i < (payload.find("count") != std::string::npos ? 1 : reports); ++i) {
      zkrig::steer(*g_hub, "report", payload);
    }
    for (int i = 0; i < reports; ++i) {
      zkrig::nextFor(*g_hub, method, zkrig::sensorId(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(STORE_SETTLE_MS));
    w.drain();
  };
  run(R"({"mac":"00158d0000000001","count":)" + std::to_string(STORE_REPORTS) + "}", STORE_REPORTS, "reportSubdevData");
  const double changed = static_cast<double>(w.bytes) / STORE_REPORTS;
  const double changedWrites = static_cast<double>(w.writes) / STORE_REPORTS;
  w.bytes = w.writes = 0;
  run(R"({"mac":"00158d0000000001"})", STORE_REPORTS, "reportSensorStatus");
  state.counters["store_bytes_per_changed_report"] = changed;
  state.counters["store_writes_per_changed_report"] = changedWrites;
  state.counters["store_bytes_per_unchanged_report"] = static_cast<double>(w.bytes) / STORE_REPORTS;
  struct stat st;
  if (stat(zkrig::storePath(*g_hub, zkrig::SENSOR_MODEL).c_str(), &st) == 0) {
    state.counters["sensor_document_bytes"] = static_cast<double>(st.st_size);
  }
  // One minute of hub time at the field's pace: every sensor reports once, each
  // with a changed reading, evenly spread; the bytes written, times 60, are the
  // store's wear per hour.
  w.bytes = w.writes = 0;
  zkrig::skipAll(*g_hub);
  const auto m0 = Clock::now();
  for (int n = 1; n <= SENSORS; ++n) {
    char set[160];
    std::snprintf(set, sizeof set, R"({"mac":"%s","tempInF":%.1f})", zkrig::sensorMac(n).c_str(), 60.5 + n);
    zkrig::steer(*g_hub, "set", set);
    std::this_thread::sleep_until(m0 + std::chrono::milliseconds(MINUTE_PACE_MS * n));
    w.drain();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(STORE_SETTLE_MS));
  w.drain();
  state.counters["store_writes_per_hour"] = static_cast<double>(w.writes) * 60;
  state.counters["store_bytes_per_hour"] = static_cast<double>(w.bytes) * 60;
  ::close(w.fd);
}

}  // namespace

BENCHMARK(BM_GetSubdevData30)->Iterations(ROUND_TRIPS + WARMUP)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Reports30)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Idle30)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
