/*
 * Runs zonekeeper as a child process against a broker and a state directory of its own, with zbsim
 * as the Zigbee side, and lets tests send, steer and read. start brings up the broker, then the
 * probes, then zbsim and zonekeeper, so the probes already record when the first message goes out.
 * The fromZk probe keeps the messages it has seen, and Hub::cursor marks how far a test has read:
 * next and nextFor move it forward, while sent and methodsWithin leave it alone. The store helpers
 * read zonekeeper's files straight from disk.
 */
#include "zkrig.h"

#include <cjson/cJSON.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

namespace zkrig {

namespace {

constexpr int START_MS = 20000;
// Within START_MS this allows some 66 pings.
constexpr int PING_EVERY_MS = 300;
// Long waits are cut into slices of this length, so the deadline is looked at between them.
constexpr int SLICE_MS = 100;

// %g writes 1 as "1" and 0.05 as "0.05", without the padding zeros of std::to_string.
std::string fmtScale(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

// Both children get the same broker, state directory and time scale, so their clocks and messages
// fit together.
std::vector<std::string> childEnv(Hub &hub) {
  const char *path = std::getenv("PATH");
  return {
      "HUB_BUS_URL=" + std::string(hub.broker.url),
      "HUB_STATE_DIR=" + hub.dir.file("state"),
      "HUB_TIME_SCALE=" + fmtScale(hub.options.timeScale),
      "HUB_LOG_LEVEL=" + std::to_string(hub.options.logLevel),
      // The stand-in "reboot" comes first: a factory reset must never reach the
      // machine's own.
      "PATH=" + hub.dir.file("bin") + ":" + (path ? path : "/usr/bin:/bin"),
  };
}

// The stream is closed before good() is asked, so a failed flush counts as a failure. chmod sets
// the mode whatever the umask is.
bool writeFile(const std::string &path, const std::string &text, mode_t mode = 0644) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return out.good() && chmod(path.c_str(), mode) == 0;
}

// The id as a JSON text anywhere: a "deviceId", a "subDeviceId" or an item of a
// "deviceIdList".
bool namesDevice(const std::string &json, std::string_view id) {
  // The quotes make it a whole-text match: zb-sensor-01 is not found in "zb-sensor-011".
  return json.find("\"" + std::string(id) + "\"") != std::string::npos;
}

}  // namespace

// Children and probes go before the broker they are connected to. Each part is checked first,
// because start may have failed half-way and stopZonekeeper may already have dropped zk.
Hub::~Hub() {
  if (zk) {
    hubtest::stopProcess(*zk);
  }
  if (zb) {
    hubtest::stopProcess(*zb);
  }
  if (fromZk) {
    hub_bus_probe_close(fromZk);
  }
  if (state) {
    hub_bus_probe_close(state);
  }
  if (brokerUp) {
    hub_broker_destroy(&broker);
  }
}

// On failure the parts already up stay up, and the Hub's destructor takes them down.
bool start(Hub &hub, const Options &options) {
  hub.options = options;
  mkdir(hub.dir.file("bin").c_str(), 0755);
  mkdir(hub.dir.file("state").c_str(), 0700);
  // The script adds a line to reboot.log, so a test can tell that a reboot was asked for.
  if (!writeFile(hub.dir.file("bin/reboot"), "#!/bin/sh\necho reboot >> \"" + hub.dir.file("reboot.log") + "\"\n",
                 0755)) {
    std::fprintf(stderr, "zkrig: cannot write the reboot stand-in\n");
    return false;
  }
  if (hub_broker_start(&hub.broker, nullptr) != 0) {
    std::fprintf(stderr, "zkrig: broker does not start\n");
    return false;
  }
  hub.brokerUp = true;
  // This probe does two jobs: it records what zonekeeper sends, and its connection carries what
  // the tests publish.
  hub.fromZk = hub_bus_probe_open(&hub.broker, "hub/q/11/json/2");
  hub.state = hub_bus_probe_open(&hub.broker, "sim/zigbee/state");
  if (!hub.fromZk || !hub.state) {
    std::fprintf(stderr, "zkrig: probes do not connect\n");
    return false;
  }
  // zbsim has to be ready first, so that it is there for zonekeeper's first messages.
  if (options.zbsim && !startZbsim(hub)) {
    return false;
  }
  return startZonekeeper(hub);
}

bool startZbsim(Hub &hub) {
  std::vector<std::string> argv{hubtest::programPath("zbsim"), "-n", std::to_string(hub.options.sensors)};
  // The test's own arguments come last, after the sensor count.
  argv.insert(argv.end(), hub.options.zbsimArgs.begin(), hub.options.zbsimArgs.end());
  hubtest::SpawnOptions so;
  so.env = childEnv(hub);
  hub.zb = hubtest::spawnProcess(argv, so);
  if (!hub.zb || !hubtest::waitOutput(*hub.zb, "zbsim: ready on the bus", START_MS)) {
    std::fprintf(stderr, "zkrig: zbsim not ready:\n%s\n", hub.zb ? hubtest::outputOf(*hub.zb).c_str() : "");
    return false;
  }
  return true;
}

// Serves the first start and restarts alike; a restart finds the store of the process before it,
// because childEnv names the same state directory.
bool startZonekeeper(Hub &hub) {
  hubtest::SpawnOptions so;
  so.env = childEnv(hub);
  hub.zk = hubtest::spawnProcess({hubtest::programPath("zonekeeper")}, so);
  if (!hub.zk) {
    return false;
  }
  // Ready once it dispatches: a method nobody declares is logged as received;
  // with the receive trace off, a list request is answered.
  const std::string tag = "zkrigPing" + std::to_string(++hub.pings);
  const bool traced = hub.options.logLevel >= 4;
  // The tag has a new number at each start, so an answer or log line from an earlier process
  // cannot pass for this one.
  const std::string ping = traced ? R"({"method":")" + tag + R"(","traceId":"ping","data":{}})"
                                  : R"({"method":"getSubdevData","traceId":")" + tag + R"(","data":{}})";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(START_MS);
  while (std::chrono::steady_clock::now() < deadline) {
    // Repeated each round, since a ping sent before zonekeeper listens may be lost. For the same
    // reason the result is not looked at.
    cloudSend(hub, ping);
    // The log check leaves the cursor where it was, so a test can still read zonekeeper's first
    // messages. The other way moves the cursor past the answer and whatever came before it.
    if (traced ? hubtest::waitOutput(*hub.zk, tag, PING_EVERY_MS)
               : !nextFor(hub, "getSubdevData", tag, PING_EVERY_MS).empty()) {
      return true;
    }
    // A process that has ended will not answer, so the rest of the 20 seconds is not waited out.
    if (!hubtest::isRunning(*hub.zk)) {
      break;
    }
  }
  std::fprintf(stderr, "zkrig: zonekeeper does not dispatch:\n%s\n", hubtest::outputOf(*hub.zk).c_str());
  return false;
}

// With nothing running this is a success. Otherwise the result tells whether the output is free of
// sanitizer reports, not how the process ended, so it also serves after a SIGKILL.
bool stopZonekeeper(Hub &hub) {
  if (!hub.zk) {
    return true;
  }
  hubtest::stopProcess(*hub.zk);
  const bool clean = hubtest::sanitizerClean(*hub.zk);
  if (!clean) {
    std::fprintf(stderr, "%s\n", hubtest::outputOf(*hub.zk).c_str());
  }
  // Dropped after the output was read. From here on zonekeeperSaid returns false and the
  // destructor has nothing left to stop.
  hub.zk.reset();
  return clean;
}

// True means that the publish went through, not that zonekeeper has handled the message; tests
// wait for its effect.
bool cloudSend(Hub &hub, const std::string &json) {
  return hub_bus_probe_publish(hub.fromZk, "hub/q/9/json/11", json) == 0;
}

bool zbnetSend(Hub &hub, const std::string &json) {
  return hub_bus_probe_publish(hub.fromZk, "hub/q/2/json/3", json) == 0;
}

// The verb is the last part of the topic: "set" goes to sim/zigbee/set.
bool steer(Hub &hub, const std::string &verb, const std::string &payload) {
  return hub_bus_probe_publish(hub.fromZk, "sim/zigbee/" + verb, payload) == 0;
}

// Returns the messages from the very start, whatever the cursor says.
std::vector<std::string> sent(Hub &hub) {
  std::vector<std::string> out;
  for (auto &m : hub_bus_probe_wait(hub.fromZk, 0, 0)) {
    out.push_back(m.payload);
  }
  return out;
}

// Text that is no JSON, or a method that is missing or not a string, gives "". The value is copied
// before the tree that holds it is freed.
std::string methodOf(const std::string &json) {
  cJSON *root = cJSON_Parse(json.c_str());
  const cJSON *m = cJSON_GetObjectItemCaseSensitive(root, "method");
  std::string out = cJSON_IsString(m) ? m->valuestring : "";
  cJSON_Delete(root);
  return out;
}

std::string traceOf(const std::string &json) {
  cJSON *root = cJSON_Parse(json.c_str());
  const cJSON *t = cJSON_GetObjectItemCaseSensitive(root, "traceId");
  std::string out = cJSON_IsString(t) ? t->valuestring : "";
  cJSON_Delete(root);
  return out;
}

// Messages passed over on the way to a match are skipped for good: with the cursor at 4 and the
// match at 6 it moves to 7, and 4 and 5 are not searched again. Without a match the cursor stays,
// so another search can start from the same place.
static std::string nextMatching(Hub &hub, std::string_view method, std::string_view id, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t at = hub.cursor;
  for (;;) {
    // Asking for at + 1 messages waits for one that has not been looked at yet.
    auto all = hub_bus_probe_wait(hub.fromZk, at + 1, SLICE_MS);
    for (; at < all.size(); ++at) {
      const std::string &p = all[at].payload;
      if (methodOf(p) == method && (id.empty() || namesDevice(p, id))) {
        hub.cursor = at + 1;
        return p;
      }
    }
    // Checked after the search, so even a time-out of 0 looks once at what is there.
    if (std::chrono::steady_clock::now() >= deadline) {
      return "";
    }
  }
}

std::string next(Hub &hub, std::string_view method, int timeoutMs) { return nextMatching(hub, method, "", timeoutMs); }

std::string nextFor(Hub &hub, std::string_view method, std::string_view id, int timeoutMs) {
  return nextMatching(hub, method, id, timeoutMs);
}

// Sleeps the full time even when messages arrive, because callers use it to show that something
// does not come. The cursor stays.
std::vector<std::string> methodsWithin(Hub &hub, int quietMs) {
  std::this_thread::sleep_for(std::chrono::milliseconds(quietMs));
  auto all = hub_bus_probe_wait(hub.fromZk, 0, 0);
  std::vector<std::string> out;
  for (size_t i = hub.cursor; i < all.size(); ++i) {
    out.push_back(methodOf(all[i].payload));
  }
  return out;
}

// Skips what has arrived so far; a message still on its way is found by the next search.
void skipAll(Hub &hub) { hub.cursor = hub_bus_probe_wait(hub.fromZk, 0, 0).size(); }

// Trace ids of ten or more digits become "T", while ids that tests choose, such as "empty", stay
// and can be compared.
std::string normalized(const std::string &json) {
  static const std::regex trace(R"re("traceId":"\d{10,}")re");
  // The raw string needs its own delimiter, because the pattern holds a bracket followed by a
  // quote, which would end a plain one.
  static const std::regex serial(R"re("(serialNumber|recordAtInSec)":\d+)re");
  return std::regex_replace(std::regex_replace(json, trace, R"("traceId":"T")"), serial, R"("$1":0)");
}

// Tests the newest state alone, so one that is quickly replaced can be missed. A state that came
// before the call counts too.
std::string simStateWhen(Hub &hub, bool (*pred)(const std::string &), int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t n = 0;
  for (;;) {
    auto all = hub_bus_probe_wait(hub.state, n + 1, SLICE_MS);
    n = all.size();
    if (n && pred(all.back().payload)) {
      return all.back().payload;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return "";
    }
  }
}

bool zbsimSaid(Hub &hub, std::string_view text, int timeoutMs) {
  return hub.zb && hubtest::waitOutput(*hub.zb, text, timeoutMs);
}

// from is an offset into the output. With the size taken before an action, older lines cannot
// match.
bool zonekeeperSaid(Hub &hub, std::string_view text, int timeoutMs, size_t from) {
  return hub.zk && hubtest::waitOutput(*hub.zk, text, timeoutMs, from);
}

void dump(Hub &hub) {
  constexpr size_t TAIL = 60000;
  for (auto *p : {hub.zk.get(), hub.zb.get()}) {
    if (p) {
      const std::string out = hubtest::outputOf(*p);
      std::fprintf(stderr, "---- output (last %zu bytes)\n%s\n", TAIL,
                   out.substr(out.size() > TAIL ? out.size() - TAIL : 0).c_str());
    }
  }
  const auto all = sent(hub);
  std::fprintf(stderr, "---- %zu messages from zonekeeper, cursor %zu\n", all.size(), hub.cursor);
  // Shows the last 40 messages, cut to 300 characters each. The size is compared first, because
  // the unsigned subtraction would wrap for a shorter list.
  for (size_t i = all.size() > 40 ? all.size() - 40 : 0; i < all.size(); ++i) {
    std::fprintf(stderr, "%zu %.300s\n", i, all[i].c_str());
  }
}

std::string storePath(Hub &hub, const char *model) { return hub.dir.file("state") + "/zonekeeper/" + model + ".json"; }

// Prints the document again without spaces, so tests can search for text like "a":1 however the
// file is laid out. A file that does not parse comes back as it is, a missing one as "".
std::string storeOf(Hub &hub, const char *model) {
  std::ifstream in(storePath(hub, model), std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  cJSON *root = cJSON_Parse(raw.c_str());
  if (!root) {
    return raw;
  }
  char *text = cJSON_PrintUnformatted(root);
  cJSON_Delete(root);
  std::string out = text ? text : raw;
  cJSON_free(text);
  return out;
}

// Looks about every 25 ms and at least once. A file caught half-written does no harm, as it is
// read again.
bool storeHas(Hub &hub, const char *model, const std::string &text, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (storeOf(hub, model).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(SLICE_MS / 4));
  }
  return true;
}

std::string sensorId(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "zb-sensor-%02d", n);
  return buf;
}

// The number is written in hex: 1 gives 00158d0000000001 and 10 gives 00158d000000000a.
std::string sensorMac(int n) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "00158d00%08x", static_cast<unsigned>(n));
  return buf;
}

// The parts are put in unescaped, so they must hold no quotes or backslashes.
std::string addSensor(const std::string &traceId, const std::string &id, const std::string &mac) {
  return R"({"method":"addSensorNotify","traceId":")" + traceId + R"(","data":{"deviceId":")" + id +
         R"(","configModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA","zigbeeMac":")" + mac + R"("}})";
}

// The two waits share the cursor, so the status has to come after the answer to addSensorNotify.
// On success the cursor stands just past that status.
bool addAndJoin(Hub &hub, int n) {
  const std::string id = sensorId(n);
  if (!cloudSend(hub, addSensor("add-" + id, id, sensorMac(n)))) {
    return false;
  }
  // Joined: zonekeeper reports the sensor online after its addDeviceNotify.
  return !next(hub, "addSensorNotify").empty() && !nextFor(hub, "reportSensorStatus", id).empty();
}

}  // namespace zkrig
