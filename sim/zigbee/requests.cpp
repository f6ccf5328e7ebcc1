// Requests to the Zigbee network service: "delDevice" and "callService" with the
// services CloseNet, setZbTempUnit, produceZigbee, syncDevice (from zonekeeper),
// otaNcp and getNcpVersion (from imgkeeper). Everything else on queue 11 is the
// bridge's traffic and is ignored.
#include <cjson/cJSON.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "zbsim.h"

namespace zbsim {

namespace {

constexpr int IMAGE_HEAD_MAX = 64;  // enough for "SIMVER <version>\n"
constexpr std::string_view SIMVER = "SIMVER ";

// Borrowed pointers into the parsed message, valid until handleRequest deletes it. Handlers must
// copy what they want to keep.
struct Request {
  const cJSON *root;
  const char *model;
  const char *subDeviceId;
  const cJSON *intPara;  // callService only; an object
};

// Null when the key is missing or its value is not a string. cJSON also returns null for a null
// object, so callers may pass the result of a failed lookup.
const char *textOf(const cJSON *obj, const char *key) {
  const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
  return cJSON_IsString(v) ? v->valuestring : nullptr;
}

// The coordinator stands for the whole network: "first", or the hub's own id.
bool addressesCoordinator(const Request &r) { return std::strcmp(r.model, HUB_MODEL) == 0; }

void delDevice(const Request &r) {
  if (addressesCoordinator(r)) {
    logEvent("delDevice %s: the coordinator drops every device", r.subDeviceId);
    // The thermostat's own sensor is left out, as it does not join or leave. Nothing is sent for
    // each sensor, since the hub itself asked for the removal.
    for (int i = 0; i < sensorCount(); ++i) {
      Sensor_t *s = sensorAt(i);
      if (s->kind == Kind::Zigbee && s->joined) {
        leave(*s, false);
      }
    }
    // With an empty list no sensor gets back in before the next syncDevice, unless the network
    // admits all. The network's open flag is not changed.
    network().allowedCount = 0;
    markDirty();
    return;
  }
  Sensor_t *s = findByMac(r.subDeviceId);
  // Done before the sensor is checked, so an id that has no sensor yet also loses its place in the
  // list.
  disallow(r.subDeviceId);
  if (!s || s->kind != Kind::Zigbee) {
    logEvent("delDevice %s: no such sensor", r.subDeviceId);
    return;
  }
  logEvent("delDevice %s: sensor %s leaves", s->mac, s->id);
  leave(*s, false);
  markDirty();
}

void setTempUnit(const Request &r) {
  const cJSON *unit = cJSON_GetObjectItemCaseSensitive(r.intPara, "tempUnit");
  if (!unit) {
    logEvent("setZbTempUnit %s: no \"tempUnit\" in intPara", r.subDeviceId);
    return;
  }
  // Kept as JSON text, not as a bare value, so readingsJson can parse it back with its type: the
  // string F is stored with its quotes, three characters long.
  char *text = cJSON_PrintUnformatted(unit);
  if (!text) {
    return;
  }
  char unitText[UNIT_MAX];
  // Checked once before the loop, so a unit that is too long changes no sensor at all.
  const bool fits = copyText(unitText, sizeof unitText, text);
  cJSON_free(text);
  if (!fits) {
    logEvent("setZbTempUnit %s: unit longer than %d characters refused", r.subDeviceId, UNIT_MAX - 1);
    return;
  }
  // A unit for the coordinator applies to every sensor of the network.
  const bool all = addressesCoordinator(r);
  int changed = 0;
  for (int i = 0; i < sensorCount(); ++i) {
    Sensor_t *s = sensorAt(i);
    if (s->kind != Kind::Zigbee || (!all && std::strcmp(s->mac, r.subDeviceId) != 0)) {
      continue;
    }
    // Sensors that are silent or not joined store the unit too and carry it in their next message
    // with readings.
    std::memcpy(s->tempUnit, unitText, sizeof unitText);
    ++changed;
    logEvent("setZbTempUnit %s: unit %s", s->mac, s->tempUnit);
    // The sensor confirms with a report carrying its new unit.
    if (s->joined && !s->silent) {
      sendReport(*s);
    }
  }
  if (changed == 0) {
    logEvent("setZbTempUnit %s: no such sensor", r.subDeviceId);
  }
  markDirty();
}

void syncDevice(const Request &r) {
  const cJSON *list = cJSON_GetObjectItemCaseSensitive(r.intPara, "deviceIdList");
  if (!cJSON_IsArray(list)) {
    logEvent("syncDevice: no \"deviceIdList\" array");
    return;
  }
  // The list and the open flag must both be set before admitWaiting, which tests them. A joined
  // sensor missing from the new list stays joined, because the list is consulted only when
  // joining.
  allowOnly(list);
  const char *account = textOf(r.intPara, "accountId");
  Network_t &net = network();
  net.open = true;
  logEvent("syncDevice: %d ids, account %s, network open", net.allowedCount, account ? account : "-");
  admitWaiting();
  markDirty();
}

// The co-processor takes the image; our simulators' convention: an image that
// starts with the line "SIMVER <version>" gives the NCP that version.
void otaNcp(const Request &r) {
  const char *path = textOf(r.intPara, "filePath");
  if (!path) {
    logEvent("otaNcp: no \"filePath\"");
    return;
  }
  FILE *f = std::fopen(path, "rb");
  if (!f) {
    logEvent("otaNcp: cannot read %s: %s", path, std::strerror(errno));
    return;
  }
  char head[IMAGE_HEAD_MAX + 1];
  // Reads the head alone, however large the image is. A newline beyond these bytes is not found,
  // and the version then stays as it was.
  const size_t n = std::fread(head, 1, IMAGE_HEAD_MAX, f);
  std::fclose(f);
  head[n] = '\0';
  std::string_view h(head, n);
  const size_t nl = h.find('\n');
  Network_t &net = network();
  // For "SIMVER 1.2.0\n" the newline is at 12 and the prefix is 7 long, so the 5 characters from 7
  // on are copied. A newline right at 7 would be an empty version and is refused. copyText comes
  // last so that nothing is written unless the other tests hold, and a version that is too long
  // leaves the old one.
  if (h.substr(0, SIMVER.size()) == SIMVER && nl != std::string_view::npos && nl > SIMVER.size() &&
      copyText(net.ncpVersion, sizeof net.ncpVersion, h.substr(SIMVER.size(), nl - SIMVER.size()))) {
    logEvent("otaNcp %s: NCP updated to %s", path, net.ncpVersion);
  } else {
    logEvent("otaNcp %s: image taken, NCP stays at %s", path, net.ncpVersion);
  }
  markDirty();
  // Sent whether or not the version changed, and after the update because the message carries the
  // current version.
  sendRestart();
}

void closeNet(const Request &) {
  // Stops further joins but removes nobody: joined sensors go on reporting. A network started with
  // --open still admits sensors.
  network().open = false;
  logEvent("CloseNet: network closed");
  markDirty();
}

void produceZigbee(const Request &) {
  network().productionTest = true;
  logEvent("produceZigbee: production test started");
  markDirty();
}

void getNcpVersion(const Request &r) {
  logEvent("getNcpVersion: %s", network().ncpVersion);
  // The answer repeats the request's trace id so the asker can match the two; without one,
  // sendData uses the wall clock.
  sendNcpVersion(textOf(r.root, "traceId"));
}

// One callable service. A handler may count on non-null model and subDeviceId and on intPara being
// an object, as handleRequest and callService check these first.
struct ServiceRow {
  std::string_view name;
  void (*run)(const Request &r);
};
// The size must equal the number of rows: one row too many does not compile, one too few leaves an
// entry with an empty name and a null function.
constexpr std::array<ServiceRow, 6> SERVICES = {{
    {"CloseNet", closeNet},
    {"setZbTempUnit", setTempUnit},
    {"produceZigbee", produceZigbee},
    {"syncDevice", syncDevice},
    {"otaNcp", otaNcp},
    {"getNcpVersion", getNcpVersion},
}};

void callService(const Request &r) {
  const cJSON *data = cJSON_GetObjectItemCaseSensitive(r.root, "data");
  const char *service = textOf(data, "service");
  const cJSON *intPara = cJSON_GetObjectItemCaseSensitive(data, "intPara");
  // intPara is demanded even for services that do not read it, such as CloseNet, so an empty
  // object has to be sent.
  if (!service || !cJSON_IsObject(intPara)) {
    logEvent("callService %s: refused, needs data.service and data.intPara", r.subDeviceId);
    return;
  }
  Request call = r;
  call.intPara = intPara;
  for (const ServiceRow &row : SERVICES) {
    if (row.name == service) {
      row.run(call);
      return;
    }
  }
  logEvent("callService %s: unknown service \"%.40s\"", r.subDeviceId, service);
}

}  // namespace

// Returns true when the sensor is on the network or needs no joining, as with the thermostat, and
// sends a message just for a new join. The wish is recorded first and survives a refusal, so
// admitWaiting can admit the sensor later.
bool tryJoin(Sensor_t &s) {
  s.wantsJoin = true;
  if (s.kind != Kind::Zigbee || s.joined) {
    return true;
  }
  const Network_t &net = network();
  if (!net.open && !net.admitAll) {
    logEvent("join %s: refused, the network is closed", s.mac);
    return false;
  }
  if (!isAllowed(s.mac)) {
    logEvent("join %s: refused, not in the account's device list", s.mac);
    return false;
  }
  s.joined = true;
  // A sensor that had fallen silent speaks again after joining. Its battery and report count are
  // not reset, so an empty battery under --drain or a reached silentAfter silences it again at its
  // next periodic report.
  s.silent = false;
  logEvent("join %s: sensor %s joined", s.mac, s.id);
  sendJoined(s);
  markDirty();
  return true;
}

// Repeats the tests of tryJoin beforehand, so sensors that still have to wait do not each log a
// refusal on every call.
void admitWaiting() {
  for (int i = 0; i < sensorCount(); ++i) {
    Sensor_t *s = sensorAt(i);
    if (s->kind == Kind::Zigbee && s->wantsJoin && !s->joined && (network().open || network().admitAll) &&
        isAllowed(s->mac)) {
      tryJoin(*s);
    }
  }
}

// With tell set, the hub gets an offline notice; the delDevice paths pass false. wantsJoin is
// kept, so a later syncDevice that lists the mac brings the sensor back.
void leave(Sensor_t &s, bool tell) {
  if (!s.joined) {
    return;
  }
  s.joined = false;
  if (tell) {
    sendLeft(s);
  }
  markDirty();
}

// Empty, oversized and malformed payloads are dropped without an event line. The length is passed
// on to the parser, so the text needs no terminating zero.
void handleRequest(const char *text, int length) {
  if (length <= 0 || length > REQUEST_MAX) {
    return;
  }
  cJSON *root = cJSON_ParseWithLength(text, static_cast<size_t>(length));
  if (!root) {
    return;
  }
  const char *method = textOf(root, "method");
  const bool del = method && std::strcmp(method, "delDevice") == 0;
  const bool call = method && std::strcmp(method, "callService") == 0;
  if (del || call) {
    Request r = {root, textOf(root, "deviceModel"), textOf(root, "subDeviceId"), nullptr};
    // This one check covers both branches; the handlers compare and print these texts without
    // testing them again.
    if (!r.model || !r.subDeviceId) {
      logEvent("%s refused: needs \"deviceModel\" and \"subDeviceId\" texts", method);
    } else if (del) {
      delDevice(r);
    } else {
      callService(r);
    }
  }
  cJSON_Delete(root);
}

}  // namespace zbsim
