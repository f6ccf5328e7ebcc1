// The state again after the hub's reboot. A Zigbee network lives in the
// co-processor and the sensors, not in the hub's programs: a reboot keeps who
// joined, the admitted list, the readings and the NCP's version. The file is the
// retained state as stateJson writes it.
#include <cjson/cJSON.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zbsim.h"

namespace zbsim {

namespace {

constexpr long STATE_FILE_MAX = 1L << 20;

// The whole file, or false with the reason (a folder or an unreadable file included).
bool readWhole(const char *path, std::string *text, std::string *err) {
  // On Linux, opening a folder for reading can succeed and only the read fails, so that case is
  // caught by ferror after the loop.
  FILE *f = std::fopen(path, "rb");
  if (!f) {
    *err = std::string("cannot read ") + path + ": " + std::strerror(errno);
    return false;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text->size() < STATE_FILE_MAX) {
    text->append(buf, n);
  }
  const bool failed = std::ferror(f);
  // fclose may change errno, so the reason of the failed read is kept first.
  const int saved = errno;
  std::fclose(f);
  if (failed) {
    *err = std::string("cannot read ") + path + ": " + std::strerror(saved);
    return false;
  }
  return true;
}

// A missing key, or a value that is not a boolean, counts as false.
bool flag(const cJSON *obj, const char *key) { return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(obj, key)); }

bool sensorFromState(const cJSON *item, int n, std::string *err) {
  // Generated values fill in for members the state lacks. Id and mac are cleared so that an entry
  // without them is refused by addSensor instead of getting invented ones.
  Sensor_t s = generatedSensor(n);
  s.id[0] = s.mac[0] = '\0';
  const cJSON *readings = cJSON_GetObjectItemCaseSensitive(item, "readings");
  // Two passes over the same sensor: the entry itself gives id, mac, model and name, then its
  // "readings" object overlays temperature, humidity, battery and version. Keys absent from a pass
  // leave the values as they were.
  if (!sensorFromJson(item, &s, err) || (readings && !sensorFromJson(readings, &s, err))) {
    return false;
  }
  // The readings carry the signal strength under this key, while sensorFromJson reads "rssi". A
  // value outside -127 to 0 is ignored and the earlier one stays.
  const cJSON *rssi = cJSON_GetObjectItemCaseSensitive(readings, "GW_RX_RSSI");
  if (cJSON_IsNumber(rssi) && rssi->valuedouble >= -127 && rssi->valuedouble <= 0) {
    s.rssi = static_cast<int>(rssi->valuedouble);
  }
  const cJSON *unit = cJSON_GetObjectItemCaseSensitive(readings, "tempUnit");
  if (unit) {
    // The unit is kept as JSON text because readingsJson parses it again when sending: the string
    // F is stored with its quotes.
    char *text = cJSON_PrintUnformatted(unit);
    const bool fits = text && copyText(s.tempUnit, sizeof s.tempUnit, text);
    cJSON_free(text);
    if (!fits) {
      *err = "\"tempUnit\" too long";
      return false;
    }
  }
  const cJSON *reports = cJSON_GetObjectItemCaseSensitive(item, "reports");
  if (cJSON_IsNumber(reports) && reports->valuedouble >= 0) {
    s.reports = static_cast<uint32_t>(reports->valuedouble);
  }
  // A thermostat is not marked as joined; steerReport lets it report without that.
  s.joined = s.kind == Kind::Zigbee && flag(item, "joined");
  s.silent = flag(item, "silent");
  return addSensor(s, err) != nullptr;
}

}  // namespace

bool resumeState(const char *path, std::string *err) {
  std::string text;
  if (!readWhole(path, &text, err)) {
    return false;
  }
  cJSON *root = cJSON_Parse(text.c_str());
  // cJSON lookups accept a null root, so text that does not parse ends in the same error as a
  // wrong shape.
  const cJSON *list = cJSON_GetObjectItemCaseSensitive(root, "sensors");
  if (!cJSON_IsArray(list)) {
    cJSON_Delete(root);
    *err = std::string(path) + ": not a state of zbsim's ({\"sensors\": [...], ...})";
    return false;
  }
  Network_t &net = network();
  const cJSON *ncp = cJSON_GetObjectItemCaseSensitive(root, "ncpVersion");
  bool ok = !ncp || (cJSON_IsString(ncp) && *ncp->valuestring &&
                     copyText(net.ncpVersion, sizeof net.ncpVersion, ncp->valuestring));
  if (!ok) {
    *err = std::string(path) + ": \"ncpVersion\" must be a text of 1 to " + std::to_string(VERSION_MAX - 1) +
           " characters";
  }
  // With --open the network already admits everyone, and the saved open state is left aside.
  if (ok && !net.admitAll) {
    net.open = flag(root, "networkOpen");
  }
  net.productionTest = flag(root, "productionTest");
  if (ok) {
    // The ids are copied, so the tree can be deleted later. A state without the list empties the
    // admitted list.
    allowOnly(cJSON_GetObjectItemCaseSensitive(root, "deviceIdList"));
  }
  int n = 0;
  for (const cJSON *item = list->child; item && ok; item = item->next) {
    ok = sensorFromState(item, ++n, err);
    if (!ok) {
      *err = std::string(path) + ": sensor " + std::to_string(n) + ": " + *err;
    }
  }
  cJSON_Delete(root);
  // Makes the main loop publish the restored state once the bus is ready.
  markDirty();
  return ok;
}

}  // namespace zbsim
