// Bus round trip of a 300-byte JSON text between two members through the broker
// (text member 2 sends to the bridge queue, record member 11 echoes it back, as
// zonekeeper and cobridge talk), next to the same round trip between two plain
// libmosquitto clients (same QoS, persistent sessions, loop threads, Nagle off)
// measured interleaved in the same run. The ratio is what the library adds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mosquitto.h>
#include <semaphore.h>
#include <string>
#include <vector>

#include "hub_broker_fixture.h"
#include "iot_msgq.h"
#include "morbex_log.h"

namespace {

constexpr int WARMUP = 200;
constexpr int TIMEOUT_S = 5;

sem_t g_back;  // posted when a round trip is complete, on either path

std::string benchText() {
  std::string t = R"({"method":"reportSubdevStatus","traceId":"1673395971000","data":{)"
                  R"("deviceModel":"zb_th_sensor","subDeviceId":"00158d0001a2b3c4",)"
                  R"("temperature":2150,"humidity":4370,"battery":87,"connectionStatus":"online",)"
                  R"("pad":")";
  t.append(300 - t.size() - 3, 'x');
  t += "\"}}";
  return t;
}

// Bus path: the record member echoes each text back to text queue 2.
void busEcho(const iot_msgq_record_t *r) {
  iot_msgq_record_t back;
  back.dest = r->src;
  back.src = 11;
  back.reserved = 0;
  back.kind = r->kind;
  back.length = r->length;
  std::memcpy(back.data, r->data, static_cast<size_t>(r->length));
  iot_original_msgq_send(&back);
}

void busBack(const char *) { sem_post(&g_back); }

// Raw path: client b echoes bench/a to bench/b; client a posts on bench/b.
void rawEcho(mosquitto *mosq, void *, const mosquitto_message *m) {
  mosquitto_publish(mosq, nullptr, "bench/b", m->payloadlen, m->payload, 1, false);
}

void rawBack(mosquitto *, void *, const mosquitto_message *) { sem_post(&g_back); }

mosquitto *rawClient(const hub_broker_t &b, const char *id, const char *topic,
                     void (*onMessage)(mosquitto *, void *, const mosquitto_message *)) {
  mosquitto *m = mosquitto_new(id, false, nullptr);
  if (b.port) {
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  }
  mosquitto_message_callback_set(m, onMessage);
  if (mosquitto_connect(m, b.host, b.port, 30) != MOSQ_ERR_SUCCESS ||
      mosquitto_subscribe(m, nullptr, topic, 1) != MOSQ_ERR_SUCCESS || mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(m);
    return nullptr;
  }
  return m;
}

bool waitBack() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  ts.tv_sec += TIMEOUT_S;
  return sem_timedwait(&g_back, &ts) == 0;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

template <typename Fn>
double timeUs(Fn fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

void BM_RoundTrip300(benchmark::State &state) {
  hub_broker_options_t o;
  o.transport = state.range(0) ? HUB_BROKER_TCP : HUB_BROKER_UNIX;
  hub_broker_t broker;
  if (hub_broker_start(&broker, &o) != 0) {
    state.SkipWithError("broker does not start");
    return;
  }
  morbex_print_init("bus_bench", 2);
  sem_init(&g_back, 0, 0);
  mosquitto_lib_init();
  iot_msgq_init(2, busBack);
  iot_original_msgq_init(11, busEcho);
  mosquitto *rawA = rawClient(broker, "bench-a", "bench/b", rawBack);
  mosquitto *rawB = rawClient(broker, "bench-b", "bench/a", rawEcho);
  const std::string text = benchText();
  if (iot_msgq_wait_joined(5000) != 0 || !rawA || !rawB) {
    state.SkipWithError("members do not join");
  }

  std::vector<double> bus;
  std::vector<double> raw;
  int n = 0;
  auto busTrip = [&] {
    return timeUs([&] {
      iot_msgq_send(text.c_str());
      waitBack();
    });
  };
  auto rawTrip = [&] {
    return timeUs([&] {
      mosquitto_publish(rawA, nullptr, "bench/a", static_cast<int>(text.size()), text.data(), 1, false);
      waitBack();
    });
  };
  for (auto _ : state) {
    // Alternate which path goes first, so neither always finds warm caches.
    double b;
    double r;
    if (n % 2) {
      b = busTrip();
      r = rawTrip();
    } else {
      r = rawTrip();
      b = busTrip();
    }
    state.SetIterationTime(b / 1e6);
    if (++n > WARMUP) {
      bus.push_back(b);
      raw.push_back(r);
    }
  }
  if (!bus.empty()) {
    double bp50 = percentile(bus, 0.5), bp99 = percentile(bus, 0.99);
    double rp50 = percentile(raw, 0.5), rp99 = percentile(raw, 0.99);
    state.counters["bus_p50_us"] = bp50;
    state.counters["bus_p99_us"] = bp99;
    state.counters["raw_p50_us"] = rp50;
    state.counters["raw_p99_us"] = rp99;
    state.counters["ratio_p50"] = bp50 / rp50;
    state.counters["ratio_p99"] = bp99 / rp99;
    state.SetLabel(o.transport == HUB_BROKER_TCP ? "tcp" : "unix");
  }

  iot_msgq_exit();
  for (mosquitto *m : {rawA, rawB}) {
    if (m) {
      mosquitto_disconnect(m);
      mosquitto_loop_stop(m, false);
      mosquitto_destroy(m);
    }
  }
  sem_destroy(&g_back);
  hub_broker_destroy(&broker);
}

}  // namespace

BENCHMARK(BM_RoundTrip300)->Arg(0)->Arg(1)->Iterations(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
