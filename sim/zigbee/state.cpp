// The simulator's state as one JSON document, published retained on
// sim/zigbee/state so a late subscriber (hubsim's status, a person) sees it.
#include <cjson/cJSON.h>

#include <cstdlib>

#include "zbsim.h"

namespace zbsim {

namespace {

// Builds one JSON text from the network and the sensor table, and keeps a flag telling whether the
// last published text is out of date. Code that changes the state calls markDirty; a publisher
// tests the flag with stateDirty and clears it with stateClean, since stateJson leaves it alone.
// It starts true, so the first check already finds a state to publish.
bool g_dirty = true;

constexpr const char *KIND_NAMES[] = {"sensor", "thermostat"};
// stateJson indexes the names by the kind's number, so their order must follow Kind: Zigbee 0,
// Thermostat 1, hence 2 names.
static_assert(sizeof KIND_NAMES / sizeof KIND_NAMES[0] == static_cast<size_t>(Kind::Thermostat) + 1);

}  // namespace

void markDirty() { g_dirty = true; }

bool stateDirty() { return g_dirty; }

void stateClean() { g_dirty = false; }

std::string stateJson() {
  const Network_t &net = network();
  cJSON *root = cJSON_CreateObject();
  cJSON_AddStringToObject(root, "ncpVersion", net.ncpVersion);
  cJSON_AddBoolToObject(root, "networkOpen", net.open || net.admitAll);
  cJSON_AddBoolToObject(root, "productionTest", net.productionTest);
  cJSON *allowed = cJSON_AddArrayToObject(root, "deviceIdList");
  for (int i = 0; i < net.allowedCount; ++i) {
    cJSON_AddItemToArray(allowed, cJSON_CreateString(net.allowed[i]));
  }
  cJSON *list = cJSON_AddArrayToObject(root, "sensors");
  for (int i = 0; i < sensorCount(); ++i) {
    const Sensor_t &s = *sensorAt(i);
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "id", s.id);
    cJSON_AddStringToObject(o, "mac", s.mac);
    cJSON_AddStringToObject(o, "model", KIND_NAMES[static_cast<int>(s.kind)]);
    cJSON_AddStringToObject(o, "name", s.name);
    cJSON_AddBoolToObject(o, "joined", s.joined);
    cJSON_AddBoolToObject(o, "silent", s.silent);
    cJSON_AddItemToObject(o, "readings", readingsJson(s));
    cJSON_AddNumberToObject(o, "reports", s.reports);
    cJSON_AddItemToArray(list, o);
  }
  char *text = cJSON_PrintUnformatted(root);
  cJSON_Delete(root);
  // Printing gives null when memory runs out; the empty object keeps the result valid JSON.
  std::string out = text ? text : "{}";
  std::free(text);
  return out;
}

}  // namespace zbsim
