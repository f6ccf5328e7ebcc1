// Test rig for zonekeeper's integration tests: a private broker, zonekeeper and
// the Zigbee network service simulator as real processes, and the test itself in
// the cloud's place on the bus. What the cloud says reaches zonekeeper as a text
// to queue 9 (hub/q/9/json/11, as the bridge sends it); everything zonekeeper
// sends (replies, reports and its requests to the Zigbee network service) leaves
// on hub/q/11/json/2, where the rig records it in order.
//
// Every wait has a generous deadline and returns false (or an empty text) when
// it runs out, so tests state their own expectations.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hub_broker_fixture.h"
#include "hub_bus_probe.h"
#include "testsupport.h"

namespace zkrig {

inline constexpr int WAIT_MS = 20000;  // for anything that must happen
inline constexpr int QUIET_MS = 1500;  // for something that must not happen

inline constexpr const char *SENSOR_MODEL = "ZK_BT_SNR_QRN-BD307E-XNA_NA";
inline constexpr const char *THERMOSTAT_MODEL = "ZK_HUBX_THC_QRN-B807D-XNA_NA";

struct Options {
  double timeScale = 1;
  int sensors = 3;                     // zbsim -n
  std::vector<std::string> zbsimArgs;  // more options for zbsim
  bool zbsim = true;
  int logLevel = 6;  // HUB_LOG_LEVEL of both programs
};

struct Hub {
  hub_broker_t broker = {};
  bool brokerUp = false;
  hubtest::TempDir dir;  // state, stand-in tools, images
  Options options;
  std::unique_ptr<hubtest::Process> zk;
  std::unique_ptr<hubtest::Process> zb;
  hub_bus_probe_t *fromZk = nullptr;  // hub/q/11/json/2
  hub_bus_probe_t *state = nullptr;   // sim/zigbee/state
  size_t cursor = 0;                  // messages from zonekeeper already looked at
  int pings = 0;
  ~Hub();
};

// Broker, zbsim (ready on the bus) and zonekeeper (dispatching). false with the
// reason printed when something does not come up.
bool start(Hub &hub, const Options &options = {});
bool startZonekeeper(Hub &hub);
// SIGTERM; true when it ended without a sanitizer report.
bool stopZonekeeper(Hub &hub);
bool startZbsim(Hub &hub);

// The cloud's side.
bool cloudSend(Hub &hub, const std::string &json);
// The Zigbee network service's side, for texts the simulator would never send:
// published as zbsim sends its device messages (hub/q/2/json/3).
bool zbnetSend(Hub &hub, const std::string &json);
// Steering of the simulator: sim/zigbee/<verb>.
bool steer(Hub &hub, const std::string &verb, const std::string &payload);

// Every message zonekeeper sent so far (payloads, in order).
std::vector<std::string> sent(Hub &hub);
// The first message after the cursor whose "method" is method, waiting up to
// timeoutMs; the cursor moves behind it. Empty when none came.
std::string next(Hub &hub, std::string_view method, int timeoutMs = WAIT_MS);
// The same, but the message must name the device: id as a JSON text anywhere in
// it (a "deviceId", a "subDeviceId", an item of a "deviceIdList").
std::string nextFor(Hub &hub, std::string_view method, std::string_view id, int timeoutMs = WAIT_MS);
// Methods of the messages after the cursor that arrive within quietMs (the
// cursor is not moved).
std::vector<std::string> methodsWithin(Hub &hub, int quietMs);
// Moves the cursor behind everything received so far.
void skipAll(Hub &hub);
// The "method" member of a JSON text, or "".
std::string methodOf(const std::string &json);
// Its "traceId", or "": what the cloud's answer to a request repeats.
std::string traceOf(const std::string &json);

// Trace ids made of the clock ("traceId":"1700000000000") become "T", and the
// numbers of "serialNumber" and "recordAtInSec" become 0, so a text compares
// with a golden one.
std::string normalized(const std::string &json);

// The retained state of the simulator once pred holds for it (or empty).
std::string simStateWhen(Hub &hub, bool (*pred)(const std::string &state), int timeoutMs = WAIT_MS);
// zbsim's or zonekeeper's output contains text (from offset from on).
bool zbsimSaid(Hub &hub, std::string_view text, int timeoutMs = WAIT_MS);
bool zonekeeperSaid(Hub &hub, std::string_view text, int timeoutMs = WAIT_MS, size_t from = 0);

// After a failure: the tail of both programs' output and what zonekeeper sent.
void dump(Hub &hub);

// The store document of a model, printed without formatting; "" when missing.
std::string storeOf(Hub &hub, const char *model);
std::string storePath(Hub &hub, const char *model);
// Waits until the model's document contains text.
bool storeHas(Hub &hub, const char *model, const std::string &text, int timeoutMs = WAIT_MS);

// Cloud requests as the cloud words them.
std::string addSensor(const std::string &traceId, const std::string &id, const std::string &mac);
// Add the simulator's sensor n (zb-sensor-0n) through the cloud and wait until
// it has joined and zonekeeper reported it online. true when it did.
bool addAndJoin(Hub &hub, int n);
std::string sensorId(int n);
std::string sensorMac(int n);

}  // namespace zkrig
