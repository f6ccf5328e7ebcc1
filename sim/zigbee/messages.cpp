// What the Zigbee network service says to the services. Device messages go to
// zonekeeper addressed to one device ("deviceModel", and the device's Zigbee-side
// id as "subDeviceId"), so they reach its per-device subscriptions; the trace id
// is the wall clock in milliseconds, which zonekeeper turns into the report's
// serial number.
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <time.h>

#include "zbsim.h"

namespace zbsim {

namespace {

SendFn g_send = nullptr;
uint64_t g_sent = 0;

void send(int32_t dest, cJSON *root) {
  char *text = cJSON_PrintUnformatted(root);
  cJSON_Delete(root);
  if (!text) {
    logEvent("dropped a message: cannot print it");
    return;
  }
  if (g_send) {
    g_send(dest, text);
  }
  ++g_sent;
  std::free(text);
}

const char *modelOf(const Sensor_t &s) { return s.kind == Kind::Thermostat ? THERMOSTAT_MODEL : SENSOR_MODEL; }

// {"method", "deviceModel" and "subDeviceId" (when addressed to sensor s), "traceId"
// (the wall clock when null), "data": d}; takes d over.
void sendData(int32_t dest, const char *method, const Sensor_t *s, const char *traceId, cJSON *d) {
  cJSON *root = cJSON_CreateObject();
  cJSON_AddStringToObject(root, "method", method);
  if (s) {
    cJSON_AddStringToObject(root, "deviceModel", modelOf(*s));
    cJSON_AddStringToObject(root, "subDeviceId", s->mac);
  }
  char now[24];
  if (!traceId) {
    std::snprintf(now, sizeof now, "%lld", static_cast<long long>(wallMs()));
    traceId = now;
  }
  cJSON_AddStringToObject(root, "traceId", traceId);
  cJSON_AddItemToObject(root, "data", d);
  send(dest, root);
}

}  // namespace

void setSender(SendFn fn) { g_send = fn; }

uint64_t sentCount() { return g_sent; }

int64_t wallMs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t monoMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

cJSON *readingsJson(const Sensor_t &s) {
  cJSON *d = cJSON_CreateObject();
  cJSON_AddNumberToObject(d, "tempInF", s.tempInF);
  cJSON_AddNumberToObject(d, "humidity", s.humidity);
  if (s.kind == Kind::Thermostat) {
    return d;
  }
  cJSON_AddNumberToObject(d, "battery", s.battery);
  cJSON_AddNumberToObject(d, "GW_RX_RSSI", s.rssi);
  cJSON_AddStringToObject(d, "version", s.version);
  cJSON_AddStringToObject(d, "zigbeeMac", s.mac);
  if (s.tempUnit[0]) {
    // The unit is the hub's own value, passed back as it came.
    cJSON *unit = cJSON_Parse(s.tempUnit);
    if (unit) {
      cJSON_AddItemToObject(d, "tempUnit", unit);
    }
  }
  return d;
}

void sendJoined(const Sensor_t &s) {
  cJSON *d = readingsJson(s);
  cJSON_AddTrueToObject(d, "online");
  sendData(ZONEKEEPER_QUEUE, "addDeviceNotify", &s, nullptr, d);
}

void sendReport(const Sensor_t &s) {
  const bool own = s.kind == Kind::Thermostat;
  cJSON *d = readingsJson(s);
  if (!own) {
    cJSON_AddTrueToObject(d, "online");
  }
  sendData(ZONEKEEPER_QUEUE, own ? "reportLocalSensorData" : "propertyNotify", &s, nullptr, d);
}

void sendLeft(const Sensor_t &s) {
  cJSON *d = cJSON_CreateObject();
  cJSON_AddFalseToObject(d, "online");
  sendData(ZONEKEEPER_QUEUE, "propertyNotify", &s, nullptr, d);
}

void sendHistory(const Sensor_t &s) {
  cJSON *d = cJSON_CreateObject();
  cJSON_AddNumberToObject(d, "tempInF", s.tempInF);
  cJSON_AddNumberToObject(d, "humidity", s.humidity);
  sendData(ZONEKEEPER_QUEUE, "zbReportHistory", &s, nullptr, d);
}

void sendRestart() {
  // The hub's own subscription: addressed by method alone; the data are hub
  // properties to store.
  cJSON *d = cJSON_CreateObject();
  cJSON_AddStringToObject(d, "zigbeeVersion", network().ncpVersion);
  sendData(ZONEKEEPER_QUEUE, "restartNotify", nullptr, nullptr, d);
}

void sendNcpVersion(const char *traceId) {
  cJSON *d = cJSON_CreateObject();
  cJSON_AddStringToObject(d, "ncpVersion", network().ncpVersion);
  sendData(IMGKEEPER_QUEUE, "reportZigbeeVersion", nullptr, traceId, d);
}

}  // namespace zbsim
