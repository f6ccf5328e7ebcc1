// The sensor table and the network's admission state, and the sensor file.
#include <cjson/cJSON.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "zbsim.h"

namespace zbsim {

namespace {

// The first g_count entries are in use. Entries are neither moved nor removed one by one, so a
// pointer from addSensor or a find function stays good until resetTable.
Sensor_t g_sensors[SENSORS_MAX];
int g_count = 0;
Network_t g_net = {};

struct ModelName {
  const char *name;
  Kind kind;
};
// Accepted in the file: the model's full name or a short word.
constexpr ModelName MODEL_NAMES[] = {
    {SENSOR_MODEL, Kind::Zigbee},
    {"sensor", Kind::Zigbee},
    {THERMOSTAT_MODEL, Kind::Thermostat},
    {"thermostat", Kind::Thermostat},
};

// An absent key is a success that leaves dst alone; this is what lets callers fill in defaults
// first and overlay the JSON. size includes the terminator, so the message names size - 1.
bool textMember(const cJSON *obj, const char *key, char *dst, int size, std::string *err) {
  const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
  if (!v) {
    return true;
  }
  if (!cJSON_IsString(v) || !copyText(dst, size, v->valuestring)) {
    *err = std::string("\"") + key + "\" must be a text of at most " + std::to_string(size - 1) + " characters";
    return false;
  }
  return true;
}

// Same contract as textMember for absent keys. The range is checked before the cast, since
// converting a double that does not fit an int is undefined. A fraction is cut off: 45.9 becomes
// 45.
bool intMember(const cJSON *obj, const char *key, int lo, int hi, int *dst, std::string *err) {
  const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
  if (!v) {
    return true;
  }
  if (!cJSON_IsNumber(v) || v->valuedouble < lo || v->valuedouble > hi) {
    *err = std::string("\"") + key + "\" must be a number from " + std::to_string(lo) + " to " + std::to_string(hi);
    return false;
  }
  *dst = static_cast<int>(v->valuedouble);
  return true;
}

}  // namespace

// size counts the terminator, so a buffer of 30 takes up to 29 characters. A text that is too long
// is refused whole, not shortened, and dst keeps its old content.
bool copyText(char *dst, int size, std::string_view text) {
  if (text.size() >= static_cast<size_t>(size)) {
    return false;
  }
  std::memcpy(dst, text.data(), text.size());
  dst[text.size()] = '\0';
  return true;
}

Network_t &network() { return g_net; }

int sensorCount() { return g_count; }

Sensor_t *sensorAt(int index) { return index >= 0 && index < g_count ? &g_sensors[index] : nullptr; }

const char *label(const Sensor_t &s) { return s.mac[0] ? s.mac : s.id; }

Sensor_t *findByMac(std::string_view mac) {
  // An empty mac finds nothing, so a request with an empty name cannot hit a sensor by accident.
  if (mac.empty()) {
    return nullptr;
  }
  for (int i = 0; i < g_count; ++i) {
    if (mac == g_sensors[i].mac) {
      return &g_sensors[i];
    }
  }
  return nullptr;
}

Sensor_t *findById(std::string_view id) {
  for (int i = 0; i < g_count; ++i) {
    if (id == g_sensors[i].id) {
      return &g_sensors[i];
    }
  }
  return nullptr;
}

// Copies s into the table and returns the entry there; later changes must go through that pointer,
// not through the caller's s. On null, err holds the reason.
Sensor_t *addSensor(const Sensor_t &s, std::string *err) {
  if (g_count >= SENSORS_MAX) {
    *err = "the table holds " + std::to_string(SENSORS_MAX) + " sensors";
    return nullptr;
  }
  if (!s.id[0] || !s.mac[0]) {
    *err = "a sensor needs an id and a mac";
    return nullptr;
  }
  // Keeps ids and macs unique in the table, so the first match in findById or findByMac is the
  // only one.
  if (findById(s.id) || findByMac(s.mac)) {
    *err = std::string("id ") + s.id + " or mac " + s.mac + " is taken";
    return nullptr;
  }
  g_sensors[g_count] = s;
  return &g_sensors[g_count++];
}

// The same n gives the same sensor on every run. For n = 3: id zb-sensor-03, mac 00158d0000000003,
// 69.5 F, 43 %, signal -53. Temperatures repeat after ten sensors, humidities after twenty.
Sensor_t generatedSensor(int n) {
  Sensor_t s = {};
  std::snprintf(s.id, sizeof s.id, "zb-sensor-%02d", n);
  std::snprintf(s.mac, sizeof s.mac, "00158d00%08x", static_cast<unsigned>(n));
  std::snprintf(s.name, sizeof s.name, "Sensor %d", n);
  copyText(s.version, sizeof s.version, "1.0.0");
  s.kind = Kind::Zigbee;
  s.tempInF = 68.0 + (n % 10) * 0.5;
  s.humidity = 40 + n % 20;
  s.battery = 100;
  s.rssi = -50 - n % 30;
  s.silentAfter = -1;
  s.wantsJoin = true;
  return s;
}

// Overlays the members present in obj on *s and leaves the rest. A failure can come after some
// members are already written, so callers work on a scratch sensor and copy it over only on
// success, as steerSet does with its changed copy.
bool sensorFromJson(const cJSON *obj, Sensor_t *s, std::string *err) {
  if (!cJSON_IsObject(obj)) {
    *err = "a sensor must be a JSON object";
    return false;
  }
  const cJSON *model = cJSON_GetObjectItemCaseSensitive(obj, "model");
  if (model) {
    bool known = false;
    // A model that is not a string matches no name and so falls into the error below.
    for (const ModelName &m : MODEL_NAMES) {
      if (cJSON_IsString(model) && std::strcmp(model->valuestring, m.name) == 0) {
        s->kind = m.kind;
        known = true;
      }
    }
    if (!known) {
      *err = "\"model\" must be \"sensor\", \"thermostat\" or a model name";
      return false;
    }
  }
  // The chain stops at the first bad member, so err names that one.
  if (!textMember(obj, "id", s->id, sizeof s->id, err) || !textMember(obj, "mac", s->mac, sizeof s->mac, err) ||
      !textMember(obj, "name", s->name, sizeof s->name, err) ||
      !textMember(obj, "version", s->version, sizeof s->version, err) ||
      !intMember(obj, "humidity", 0, 100, &s->humidity, err) || !intMember(obj, "battery", 0, 100, &s->battery, err) ||
      !intMember(obj, "rssi", -127, 0, &s->rssi, err) ||
      !intMember(obj, "silentAfter", -1, 1 << 30, &s->silentAfter, err)) {
    return false;
  }
  const cJSON *t = cJSON_GetObjectItemCaseSensitive(obj, "tempInF");
  if (t) {
    if (!cJSON_IsNumber(t) || t->valuedouble < -200 || t->valuedouble > 200) {
      *err = "\"tempInF\" must be a number from -200 to 200";
      return false;
    }
    s->tempInF = t->valuedouble;
  }
  // The hub makes the thermostat's own sensor from its cloud id alone: that is
  // the only id both sides know it by.
  if (s->kind == Kind::Thermostat && !s->mac[0]) {
    std::memcpy(s->mac, s->id, sizeof s->mac);
  }
  return true;
}

namespace {

// The whole file, read with plain reads: a folder or an unreadable file is one error
// line (a stream would throw in the middle of the read). Bounded: 64 sensors fit in
// a few kilobytes.
bool readSensorFile(const char *path, std::string *text, std::string *err) {
  constexpr size_t FILE_MAX = 1 << 20;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = std::string("cannot read ") + path + ": " + std::strerror(errno);
    return false;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) != 0) {
    // A signal can interrupt the read before any data came; that is no error, so it is tried
    // again.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // The size is tested before the append, so text does not grow beyond FILE_MAX. The message is
    // built before close, which could change errno.
    if (n < 0 || text->size() + static_cast<size_t>(n) > FILE_MAX) {
      *err = std::string("cannot read ") + path + ": " + (n < 0 ? std::strerror(errno) : "larger than 1 MiB");
      close(fd);
      return false;
    }
    text->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

}  // namespace

bool loadSensorFile(const char *path, std::string *err) {
  std::string text;
  if (!readSensorFile(path, &text, err)) {
    return false;
  }
  cJSON *root = cJSON_Parse(text.c_str());
  if (!root) {
    *err = std::string(path) + " is not JSON";
    return false;
  }
  // The list may stand in a "sensors" member or be the whole document.
  const cJSON *list = cJSON_IsArray(root) ? root : cJSON_GetObjectItemCaseSensitive(root, "sensors");
  bool ok = cJSON_IsArray(list);
  if (!ok) {
    *err = std::string(path) + ": expected {\"sensors\": [...]} or an array";
  }
  int n = 0;
  for (const cJSON *item = ok ? list->child : nullptr; item && ok; item = item->next) {
    // The position in the file picks the default readings, so sensors with few members still
    // differ. The cleared id and mac must come from the file.
    Sensor_t s = generatedSensor(++n);
    s.id[0] = s.mac[0] = '\0';
    ok = sensorFromJson(item, &s, err) && addSensor(s, err);
    if (!ok) {
      *err = std::string(path) + ": sensor " + std::to_string(n) + ": " + *err;
    }
  }
  cJSON_Delete(root);
  return ok;
}

// admitAll overrules the list. Otherwise the mac must match an entry exactly, letter case
// included.
bool isAllowed(std::string_view mac) {
  if (g_net.admitAll) {
    return true;
  }
  for (int i = 0; i < g_net.allowedCount; ++i) {
    if (mac == g_net.allowed[i]) {
      return true;
    }
  }
  return false;
}

// Replaces the whole list; null or an empty array leaves nobody on it. The texts are copied, so
// the caller may free the JSON.
void allowOnly(const cJSON *deviceIdList) {
  g_net.allowedCount = 0;
  for (const cJSON *id = deviceIdList ? deviceIdList->child : nullptr; id; id = id->next) {
    if (g_net.allowedCount == ALLOWED_MAX) {
      logEvent("syncDevice: list longer than %d ids, the rest is not admitted", ALLOWED_MAX);
      break;
    }
    // An entry that is not a string or is too long takes no slot, because the count moves on only
    // after a successful copy.
    if (cJSON_IsString(id) && copyText(g_net.allowed[g_net.allowedCount], TEXT_MAX, id->valuestring)) {
      ++g_net.allowedCount;
    }
  }
}

void disallow(std::string_view mac) {
  for (int i = 0; i < g_net.allowedCount; ++i) {
    if (mac == g_net.allowed[i]) {
      // Closes the gap and keeps the order: with five entries and a match at index 1, the three
      // rows behind it move up by one.
      std::memmove(g_net.allowed[i], g_net.allowed[i + 1], static_cast<size_t>(g_net.allowedCount - i - 1) * TEXT_MAX);
      --g_net.allowedCount;
      return;
    }
  }
}

// Setting the count to 0 is enough to empty the table, since lookups stop at g_count. The version
// is set after the network is cleared, or it would be lost.
void resetTable() {
  g_count = 0;
  g_net = {};
  copyText(g_net.ncpVersion, sizeof g_net.ncpVersion, NCP_VERSION_DEFAULT);
}

}  // namespace zbsim
