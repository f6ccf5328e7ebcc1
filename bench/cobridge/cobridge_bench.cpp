// cobridge_bench: figures of cobridge end to end with coprocsim on a pty, each
// printed beside an anchor measured in the same run, and as a ratio.
//
//  1. JSON round trip: a 300-byte text from the bus (queue 11) through cobridge,
//     the pty and coprocsim (echoing it) back up to queue 9; p50/p99. Anchor: a
//     raw bus round trip between two plain MQTT clients on the same broker
//     (publish, a client echoes it, receive), interleaved with it. cobridge's CPU
//     per round trip (every thread, from schedstat), against coprocsim's, which
//     does the same on the other side of the link.
//  2. Download channel: bytes per second of 2 KiB pieces of a 1 MiB file asked
//     one at a time over the bus (queue 11 to queue 12) through cobridge and
//     coprocsim from lighttpd. Anchor: the same pieces fetched by Range requests
//     straight from the same server (libcurl, one connection).
//  3. Idle CPU of cobridge over 60 s of real time (time scale 1) with a heartbeat
//     every 3 s (anchor: coprocsim's own CPU), its peak resident memory after the
//     runs above (anchor: /bin/sleep), and the stripped size of the armel release
//     binary (anchor: the native release one).
//
// Run from a release build: build/<b>/bin/cobridge_bench [-i idle-seconds]
// [-n round-trips] [-m KiB]. Timing belongs here, not in the test suite.
#include <curl/curl.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mosquitto.h>
#include <string>
#include <vector>

#include "bridge_env.h"

using namespace bridgetest;

namespace {

using Clock = std::chrono::steady_clock;

double usSince(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

std::string benchText() {
  std::string t = R"({"method":"reportSubdevStatus","traceId":"1673395971000","data":{"pad":")";
  t.append(300 - t.size() - 3, 'x');
  return t + "\"}}";
}

// The anchor's echoing member: a plain libmosquitto client.
void echoMessage(mosquitto *m, void *, const mosquitto_message *msg) {
  mosquitto_publish(m, nullptr, "bench/pong", msg->payloadlen, msg->payload, 1, false);
}

void echoConnect(mosquitto *m, void *, int) { mosquitto_subscribe(m, nullptr, "bench/ping", 1); }

mosquitto *startEcho(const hub_broker_t &b) {
  mosquitto *m = mosquitto_new(nullptr, true, nullptr);
  if (m == nullptr) return nullptr;
  mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_callback_set(m, echoConnect);
  mosquitto_message_callback_set(m, echoMessage);
  if (mosquitto_connect(m, b.host, b.port, 30) != MOSQ_ERR_SUCCESS || mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(m);
    return nullptr;
  }
  return m;
}

struct RoundTrips {
  std::vector<double> bridge, anchor;
};

// One text out on topic, waiting for it on probe.
bool roundTrip(Env &env, const std::string &topic, hub_bus_probe_t *back, const std::string &text, double *us) {
  const size_t have = messagesNow(back).size();
  auto t0 = Clock::now();
  if (!publish(env, topic, text)) return false;
  auto got = waitMessages(back, have + 1, 10000);
  *us = usSince(t0);
  return got.size() > have && got.back().payload == text;
}

bool runRoundTrips(Env &env, int n, RoundTrips *out) {
  mosquitto *echo = startEcho(env.broker);
  hub_bus_probe_t *pong = hub_bus_probe_open(&env.broker, "bench/pong");
  if (echo == nullptr || pong == nullptr) return false;
  const std::string text = benchText();
  double us = 0;
  // Until the echo member's subscription holds, pings go nowhere.
  bool ready = false;
  for (int i = 0; i < 100 && !ready; ++i) ready = roundTrip(env, "bench/ping", pong, text, &us);
  bool ok = ready;
  for (int i = 0; ok && i < n + 100; ++i) {
    double b = 0, a = 0;
    ok = roundTrip(env, TOPIC_DOWN_JSON, env.up, text, &b) && roundTrip(env, "bench/ping", pong, text, &a);
    if (i >= 100) {  // the first hundred warm up
      out->bridge.push_back(b);
      out->anchor.push_back(a);
    }
  }
  hub_bus_probe_close(pong);
  mosquitto_loop_stop(echo, true);
  mosquitto_destroy(echo);
  return ok;
}

size_t onBody(char *p, size_t size, size_t n, void *user) {
  static_cast<std::string *>(user)->append(p, size * n);
  return size * n;
}

// Seconds for the pieces straight from the server, or -1.
double directFetch(const std::string &url, size_t total, size_t piece, const std::string &expect) {
  CURL *easy = curl_easy_init();
  std::string got;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &got);
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  auto t0 = Clock::now();
  bool ok = true;
  for (size_t at = 0; ok && at < total; at += piece) {
    char range[48];
    snprintf(range, sizeof range, "%zu-%zu", at, at + piece - 1);
    curl_easy_setopt(easy, CURLOPT_RANGE, range);
    ok = curl_easy_perform(easy) == CURLE_OK;
  }
  double s = usSince(t0) / 1e6;
  curl_easy_cleanup(easy);
  return ok && got == expect ? s : -1;
}

// Seconds for the pieces over the bus through cobridge and coprocsim, or -1.
double bridgeFetch(Env &env, const std::string &url, size_t total, size_t piece, const std::string &expect) {
  std::string got;
  auto t0 = Clock::now();
  uint32_t seq = 0;
  for (size_t at = 0; at < total; at += piece, ++seq) {
    const size_t have = messagesNow(env.raw).size();
    auto req = downloadRequest(static_cast<uint32_t>(at), seq,
                               seq == 0              ? 1
                               : at + piece >= total ? 3
                                                     : 2,
                               static_cast<uint16_t>(piece), url);
    if (!publishBytes(env, TOPIC_DOWN_RAW, req)) return -1;
    auto msgs = waitMessages(env.raw, have + 1, 10000);
    if (msgs.size() <= have) return -1;
    Answer a = parseAnswer(msgs.back().payload);
    if (!a.ok || a.status != 0 || a.seq != seq) return -1;
    got += a.data;
  }
  double s = usSince(t0) / 1e6;
  return got == expect ? s : -1;
}

long statusKb(pid_t pid, const char *key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return atol(line.c_str() + strlen(key));
  }
  return -1;
}

long fileSize(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

pid_t parentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = all.rfind(')');
  int ppid = -1;
  if (close != std::string::npos) sscanf(all.c_str() + close + 2, "%*c %d", &ppid);
  return ppid;
}

// The process named comm among the descendants of root (the namespace launcher's).
pid_t findDescendant(pid_t root, const char *comm) {
  DIR *d = opendir("/proc");
  pid_t found = -1;
  for (dirent *e; d != nullptr && found < 0 && (e = readdir(d)) != nullptr;) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    if (name != comm) continue;
    for (pid_t p = pid; p > 1; p = parentOf(p)) {
      if (p == root) {
        found = pid;
        break;
      }
    }
  }
  if (d != nullptr) closedir(d);
  return found;
}

}  // namespace

int main(int argc, char **argv) {
  int idleSeconds = 60, trips = 2000, kib = 1024;
  for (int opt; (opt = getopt(argc, argv, "i:n:m:h")) != -1;) {
    switch (opt) {
      case 'i':
        idleSeconds = atoi(optarg);
        break;
      case 'n':
        trips = atoi(optarg);
        break;
      case 'm':
        kib = atoi(optarg);
        break;
      default:
        printf("usage: %s [-i idle-seconds] [-n round-trips] [-m KiB]\n", argv[0]);
        return opt == 'h' ? 0 : 2;
    }
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  mosquitto_lib_init();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  long hwm = -1;
  pid_t bridgePid = -1;
  {
    auto env = startEnv({{"--echo", "--heartbeat", "3000"}});
    if (!env) {
      printf("could not start the bridge's world\n");
      return 1;
    }
    bridgePid = findDescendant(env->hub->pid, "cobridge");
    const pid_t coprocPid = findDescendant(env->hub->pid, "coprocsim");

    RoundTrips rt;
    const double bridgeCpu0 = hubtest::cpuSeconds(bridgePid), coprocCpu0 = hubtest::cpuSeconds(coprocPid);
    if (runRoundTrips(*env, trips, &rt)) {
      // Both sides of the link do the same per text (a bus message in, a frame out, a
      // frame in, a bus message out): coprocsim's CPU is the anchor of cobridge's.
      const double rts = static_cast<double>(rt.bridge.size() + 100);  // with the warm-up
      const double bcpu = (hubtest::cpuSeconds(bridgePid) - bridgeCpu0) * 1e6 / rts;
      const double ccpu = (hubtest::cpuSeconds(coprocPid) - coprocCpu0) * 1e6 / rts;
      double b50 = quantile(rt.bridge, 0.5), b99 = quantile(rt.bridge, 0.99);
      double a50 = quantile(rt.anchor, 0.5), a99 = quantile(rt.anchor, 0.99);
      printf(
          "JSON round trip, 300 bytes, %d each: bus -> cobridge -> pty -> coprocsim -> queue 9 p50 %.0f us "
          "p99 %.0f us | raw bus round trip p50 %.0f us p99 %.0f us | ratio p50 %.2f p99 %.2f\n",
          trips, b50, b99, a50, a99, b50 / a50, b99 / a99);
      printf("CPU per JSON round trip (all threads): cobridge %.1f us | coprocsim %.1f us | ratio %.2f\n", bcpu, ccpu,
             ccpu > 0 ? bcpu / ccpu : 0.0);
    } else {
      printf("JSON round trip: could not run\n");
    }

    const size_t total = static_cast<size_t>(kib) * 1024, piece = 2048;
    std::string pkg(total, '\0');
    for (size_t i = 0; i < total; ++i) pkg[i] = static_cast<char>(i * 2654435761u >> 13);
    std::ofstream(env->www.file("pkg.bin"), std::ios::binary) << pkg;
    const std::string url = env->http->url("pkg.bin");
    double direct = directFetch(url, total, piece, pkg);
    double bridged = bridgeFetch(*env, url, total, piece, pkg);
    double direct2 = directFetch(url, total, piece, pkg);
    if (direct > 0 && direct2 > 0 && bridged > 0) {
      direct = std::min(direct, direct2);
      printf(
          "download, %d KiB in 2 KiB pieces one at a time: over the bus through cobridge and coprocsim "
          "%.0f KiB/s (%.2f s) | Range requests straight to lighttpd %.0f KiB/s (%.2f s) | ratio %.2f\n",
          kib, kib / bridged, bridged, kib / direct, direct, direct / bridged);  // ratio: bridge rate / direct rate
    } else {
      printf("download: could not run (bridge %.2f s, direct %.2f s, %.2f s)\n", bridged, direct, direct2);
    }
    hwm = bridgePid > 0 ? statusKb(bridgePid, "VmHWM:") : -1;
  }

  {
    EnvOptions idle;
    idle.coprocArgs = {"--heartbeat", "3000"};
    idle.timeScale = 1;
    auto env = startEnv(idle);
    pid_t b = env ? findDescendant(env->hub->pid, "cobridge") : -1;
    pid_t c = env ? findDescendant(env->hub->pid, "coprocsim") : -1;
    if (b > 0 && c > 0) {
      double b0 = hubtest::cpuSeconds(b), c0 = hubtest::cpuSeconds(c);
      auto t0 = Clock::now();
      sleep(static_cast<unsigned>(idleSeconds));
      double wall = usSince(t0) / 1e6;
      double bc = hubtest::cpuSeconds(b) - b0, cc = hubtest::cpuSeconds(c) - c0;
      printf(
          "idle CPU over %.0f s, a heartbeat every 3 s: cobridge %.4f%% of one core (%.1f ms; goal < 0.1%%) "
          "| coprocsim %.4f%% | ratio %.2f\n",
          wall, 100 * bc / wall, bc * 1000, 100 * cc / wall, cc > 0 ? bc / cc : 0.0);
    } else {
      printf("idle CPU: could not run\n");
    }
  }

  auto sleeper = hubtest::spawnProcess({"/bin/sleep", "5"});
  usleep(200000);
  long anchor = sleeper ? statusKb(sleeper->pid, "VmHWM:") : -1;
  printf("peak resident memory after the runs above: cobridge %ld KiB | /bin/sleep %ld KiB | ratio %.2f\n", hwm, anchor,
         anchor > 0 ? static_cast<double>(hwm) / static_cast<double>(anchor) : 0.0);

  long native = fileSize(hubtest::programPath("cobridge"));
  std::string armelPath;
  for (const char *dir : {"/build/armel-release/bin/cobridge", "/build/armel-release-sim/bin/cobridge"}) {
    std::string candidate = std::string(HUB_SOURCE_DIR) + dir;
    if (fileSize(candidate) > 0) {
      armelPath = candidate;
      break;
    }
  }
  if (armelPath.empty()) {
    printf("stripped size: native release cobridge %ld bytes; armel release build not available\n", native);
  } else {
    printf("stripped size: armel release cobridge %ld bytes (%s) | native release %ld bytes | ratio %.2f\n",
           fileSize(armelPath), armelPath.c_str(), native,
           static_cast<double>(fileSize(armelPath)) / static_cast<double>(native));
  }
  curl_global_cleanup();
  return 0;
}
