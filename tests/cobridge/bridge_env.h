// The bridge's world for tests and benchmarks, all real processes: a private
// broker (the hub's bus and, on other topics, the cloud), an HTTP server serving a
// folder, and inside a private mount namespace (sim/ns/hubns.sh) coprocsim on a
// pty with cobridge on /dev/esps0. Probes on the broker watch queue 9, queue 12 and
// the cloud's up topic; the test plays the services and the cloud by publishing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hub_broker_fixture.h"
#include "hub_bus_probe.h"
#include "http_server.h"
#include "testsupport.h"

namespace bridgetest {

// Hub time runs this much faster: a watchdog tick is 300 ms, a rebuild 3.3 s.
inline constexpr int TIME_SCALE = 10;
inline constexpr int WAIT_MS = 30000;  // generous: a loaded 2-core machine

inline constexpr const char *TOPIC_UP_JSON = "hub/q/9/json/11";
inline constexpr const char *TOPIC_UP_RAW = "hub/q/12/raw/11";
inline constexpr const char *TOPIC_DOWN_JSON = "hub/q/11/json/2";  // as zonekeeper sends
inline constexpr const char *TOPIC_DOWN_RAW = "hub/q/11/raw/12";   // as imgkeeper sends
inline constexpr const char *TOPIC_CLOUD_UP = "cloud/hub/up";
inline constexpr const char *TOPIC_CLOUD_DOWN = "cloud/hub/down";

struct EnvOptions {
  std::vector<std::string> coprocArgs;  // extra coprocsim options
  std::vector<std::string> env;         // extra "NAME=value" for both programs
  bool waitReady = true;                // wait for the first version request
  int timeScale = TIME_SCALE;           // HUB_TIME_SCALE of both programs
  // cobridge first, coprocsim only once cobridge's first bring-up has failed.
  bool coprocLate = false;
  // The cloud on a broker of its own (as the real cloud is apart from the hub's
  // bus), so it can stop while the bus runs on.
  bool separateCloud = false;
};

struct Env {
  hub_broker_t broker = {};
  bool brokerUp = false;
  hub_broker_t cloudBroker = {};  // with separateCloud
  bool cloudBrokerUp = false;
  hubtest::TempDir www;  // served by http
  std::unique_ptr<hubtest::HttpServer> http;
  hubtest::TempDir root;                  // the namespace's stand-ins
  std::unique_ptr<hubtest::Process> hub;  // hubns.sh: coprocsim and cobridge
  hub_bus_probe_t *up = nullptr;          // hub/q/9/#
  hub_bus_probe_t *raw = nullptr;         // hub/q/12/#
  hub_bus_probe_t *cloud = nullptr;       // cloud/hub/up
  hub_bus_probe_t *state = nullptr;       // sim/coproc/state
  hub_bus_probe_t *pub = nullptr;         // publishes only
  hub_bus_probe_t *cloudPub = nullptr;    // publishes only, on the cloud's broker
  std::string error;                      // why start failed
  ~Env();
};

// Starts everything; null with the reason on standard error when a piece fails.
// With waitReady, returns once the cloud side of coprocsim is subscribed and the
// first version request reached queue 9 (so cobridge is on the bus and its link up).
std::unique_ptr<Env> startEnv(const EnvOptions &opt = {});

// Stops coprocsim and cobridge; true when neither reported a sanitizer error.
bool stopHub(Env &env);

// The broker of the cloud's topics (cloud/..., sim/coproc/...).
const hub_broker_t &cloudBrokerOf(const Env &env);

// Publishes and waits for the broker's acknowledgement (cloud and simulator topics
// on the cloud's broker).
bool publish(Env &env, const std::string &topic, const std::string &payload);
bool publishBytes(Env &env, const std::string &topic, const std::vector<uint8_t> &bytes);
// A control message for coprocsim (sim/coproc/<what>), applied once its event
// line shows.
bool control(Env &env, const std::string &what, const std::string &payload);

// Messages on probe, waiting until at least count of them arrived.
std::vector<hub_bus_message_t> waitMessages(hub_bus_probe_t *p, size_t count, int timeoutMs = WAIT_MS);
// Messages so far, without waiting.
std::vector<hub_bus_message_t> messagesNow(hub_bus_probe_t *p);
// Count of texts on queue 9 with this method.
size_t countMethod(const std::vector<hub_bus_message_t> &msgs, const std::string &method);
// coprocsim's counters (sim/coproc/stats answered on sim/coproc/state).
std::string coprocStats(Env &env);
// A number member of the counters' JSON, -1 when absent.
long long statValue(const std::string &statsJson, const std::string &name);
// The n-th occurrence (from 1) of text in the output; true when it shows in time.
bool waitOutputCount(hubtest::Process &p, const std::string &text, int n, int timeoutMs = WAIT_MS);
int countOutput(hubtest::Process &p, const std::string &text);

// Waits until coprocsim has sent count more heartbeats than when called.
bool waitHeartbeats(Env &env, long long count);
// Version requests on queue 9 so far; waiting for the n-th.
size_t versionRequests(Env &env);
bool waitVersionRequests(Env &env, size_t n);

// A download request as imgkeeper builds it (26 + URL length + 1 bytes).
std::vector<uint8_t> downloadRequest(uint32_t offset, uint32_t seq, uint16_t kind, uint16_t length,
                                     const std::string &url);
// Fields of a download answer as queue 12 gets it (1, type, 0, then the answer).
struct Answer {
  bool ok = false;  // long enough, head bytes 1 28 B0 00
  uint32_t status = 0, offset = 0, total = 0, seq = 0, count = 0;
  std::string data;
};
Answer parseAnswer(const std::string &record);

}  // namespace bridgetest
