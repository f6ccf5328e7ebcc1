// zbsim: the Zigbee network service of the hub, played as a member of the hub's bus.
//
// It keeps a table of simulated sensors (Zigbee temperature/humidity sensors and
// the thermostat's own sensor), takes the requests zonekeeper and imgkeeper send
// to the Zigbee network service (they travel on hub/q/11/json/+ like every text a
// service sends), and sends the device messages zonekeeper expects on
// hub/q/2/json/3 (sensors joining, leaving and reporting on the simulator's own
// clock) and NCP version reports on hub/q/7/json/3. A person or a test steers it
// through topics under sim/zigbee/ and reads its state, retained, on
// sim/zigbee/state. Event lines on stdout ("zbsim: ...") let tests follow it.
//
// Modules: sensors.cpp (the table and the sensor file), messages.cpp (what goes
// out to the services), requests.cpp (what comes in from them), clock.cpp (the
// periodic reports), steering.cpp (sim/zigbee/ topics), state.cpp (the retained
// state), bus.cpp (the MQTT client), main.cpp (options and the loop).
// Everything runs on one thread; the core modules reach the broker only through
// the send hook, so tests and the fuzz entry run them without one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct cJSON;

namespace zbsim {

inline constexpr const char *SENSOR_MODEL = "ZK_BT_SNR_QRN-BD307E-XNA_NA";
inline constexpr const char *THERMOSTAT_MODEL = "ZK_HUBX_THC_QRN-B807D-XNA_NA";
inline constexpr const char *HUB_MODEL = "hub_ds";
inline constexpr const char *COORDINATOR_ID = "first";

// Bus queues: our own (the source of what we send) and the two services.
inline constexpr int32_t OWN_QUEUE = 3;
inline constexpr int32_t ZONEKEEPER_QUEUE = 2;
inline constexpr int32_t IMGKEEPER_QUEUE = 7;
inline constexpr int32_t REQUEST_QUEUE = 11;

inline constexpr int SENSORS_MAX = 64;
inline constexpr int TEXT_MAX = 40;  // ids and MACs, as zonekeeper's 40-byte fields
inline constexpr int SENSOR_NAME_MAX = 50;
inline constexpr int VERSION_MAX = 30;
inline constexpr int UNIT_MAX = 32;       // printed JSON of a temperature unit
inline constexpr int ALLOWED_MAX = 64;    // ids of the last syncDevice list
inline constexpr int REQUEST_MAX = 8191;  // longest text a bus record carries
inline constexpr const char *NCP_VERSION_DEFAULT = "1.0.03";

enum class Kind : uint8_t { Zigbee, Thermostat };

struct Sensor_t {
  char id[TEXT_MAX];   // the cloud's deviceId
  char mac[TEXT_MAX];  // the Zigbee side's id (zonekeeper's another_subDeviceId)
  char name[SENSOR_NAME_MAX];
  char version[VERSION_MAX];
  char tempUnit[UNIT_MAX];  // JSON text as the hub sent it; empty until set
  Kind kind;
  double tempInF;
  int humidity;
  int battery;
  int rssi;         // dBm, as the coordinator hears the sensor
  int silentAfter;  // reports before it falls silent by itself (-1: never)
  bool wantsJoin;   // powered and paired: joins when the network admits it
  bool joined;
  bool silent;
  int64_t nextReportMs;  // monotonic
  uint32_t reports;
};

// ---- sensors.cpp: the table ----
struct Network_t {
  bool open;      // admits the sensors of the allowed list
  bool admitAll;  // --open: admits any sensor
  bool productionTest;
  char ncpVersion[VERSION_MAX];
  char allowed[ALLOWED_MAX][TEXT_MAX];
  int allowedCount;
};

Network_t &network();
int sensorCount();
Sensor_t *sensorAt(int index);
Sensor_t *findByMac(std::string_view mac);
// What event lines call a sensor: its MAC, or its id when it has none.
const char *label(const Sensor_t &s);
Sensor_t *findById(std::string_view id);
// Adds a sensor (copied); null when the table is full or its id or MAC is taken
// (the reason in err).
Sensor_t *addSensor(const Sensor_t &s, std::string *err);
// A sensor with the defaults of a generated one, number n (1-based).
Sensor_t generatedSensor(int n);
// Fills s from a JSON object {"id", "mac", "name", "model", "tempInF", "humidity",
// "battery", "rssi", "version", "silentAfter"}; members not given keep s's value.
// false (reason in err) on a member of the wrong type or too long a text.
bool sensorFromJson(const cJSON *obj, Sensor_t *s, std::string *err);
// Loads {"sensors": [...]} or a bare array from a file. false with the reason.
bool loadSensorFile(const char *path, std::string *err);
// resume.cpp: takes up the sensors, the network and the NCP's version from a state
// as stateJson writes it (joined sensors stay joined, without joining again).
bool resumeState(const char *path, std::string *err);
bool isAllowed(std::string_view mac);
void allowOnly(const cJSON *deviceIdList);
void disallow(std::string_view mac);
void resetTable();  // empty table and network (tests)

// ---- messages.cpp: to the services ----
using SendFn = void (*)(int32_t dest, const char *text);
void setSender(SendFn fn);
int64_t wallMs();
int64_t monoMs();
// Readings of s as a JSON object (the members a report carries).
cJSON *readingsJson(const Sensor_t &s);
void sendJoined(const Sensor_t &s);        // addDeviceNotify, online
void sendReport(const Sensor_t &s);        // propertyNotify or reportLocalSensorData
void sendLeft(const Sensor_t &s);          // propertyNotify, offline
void sendHistory(const Sensor_t &s);       // zbReportHistory
void sendRestart();                        // restartNotify: the NCP started again
void sendNcpVersion(const char *traceId);  // reportZigbeeVersion to imgkeeper
uint64_t sentCount();

// ---- requests.cpp: from the services (hub/q/11/json/+) ----
// One text as received. Texts that are not requests to the Zigbee network
// service (the other traffic of queue 11) are ignored; requests it cannot
// carry out give an event line. Never more than the text's length is read.
void handleRequest(const char *text, int length);
// Lets every sensor that wants to join and is admitted join now.
void admitWaiting();
// Sensor s tries to join; false (reason logged) when the network refuses.
bool tryJoin(Sensor_t &s);
void leave(Sensor_t &s, bool tell);

// ---- clock.cpp: periodic reports on the hub's scaled clock ----
void clockInit(int periodS, int drain, double timeScale);
// Runs what is due at monotonic time now; returns ms until the next due item
// (-1: nothing scheduled).
int clockRun(int64_t now);
int64_t clockPeriodMs();
// One report from s now, as the clock would send it (battery drain included).
void reportNow(Sensor_t &s);

// ---- steering.cpp: sim/zigbee/<verb> ----
inline constexpr const char *STEER_PREFIX = "sim/zigbee/";
inline constexpr const char *STATE_TOPIC = "sim/zigbee/state";
// Handles one steering message; the topic's last part names the verb.
void handleSteering(std::string_view verb, const char *payload, int length);
// The verbs in the order -h lists them.
const char *const *steeringVerbs(int *count);

// ---- state.cpp: the retained state ----
std::string stateJson();
void markDirty();
bool stateDirty();
void stateClean();

// ---- bus.cpp: the MQTT client (HUB_BUS_URL) ----
// Makes the client (persistent session, id clientId); the connection is made and
// remade by busRun. false with the reason when HUB_BUS_URL is malformed.
bool busOpen(const char *clientId, std::string *err);
// Serves the connection for up to timeoutMs: receives (calling handleRequest and
// handleSteering), sends what is queued, reconnects after a loss.
void busRun(int timeoutMs);
bool busReady();                                 // connected and subscribed
void busSend(int32_t dest, const char *text);    // a SendFn: hub/q/<dest>/json/3
void busPublishState(const std::string &state);  // retained
void busClose();

// ---- events.cpp ----
extern bool quietReports;
void logEvent(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Copies text into a fixed field with its bound; false when it does not fit.
bool copyText(char *dst, int size, std::string_view text);

}  // namespace zbsim
