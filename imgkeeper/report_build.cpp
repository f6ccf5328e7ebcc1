// JSON builders.
#include "report_build.h"

#include <cstdio>

#include "builtin.h"

namespace {

// Adds item to obj; false (and item freed) when item is null.
bool add(cJSON *obj, const char *key, cJSON *item) {
  // Most callers ignore the result, so a string or number item that cannot be made is left out
  // while the rest of the tree is still built. Once added, the item belongs to obj and is freed
  // with it.
  if (item == nullptr) {
    return false;
  }
  cJSON_AddItemToObject(obj, key, item);
  return true;
}

// Wraps intPara as root.data.intPara and takes it over, also on failure. A null intPara fails the
// whole request, so callers can pass a fresh object without checking it.
cJSON *callservice(const char *service, cJSON *intPara) {
  cJSON *root = cJSON_CreateObject();
  cJSON *data = cJSON_CreateObject();
  // One branch serves any mix of failures, since cJSON_Delete ignores null. The three objects are
  // still separate here and must be deleted one by one.
  if (root == nullptr || data == nullptr || intPara == nullptr) {
    cJSON_Delete(root);
    cJSON_Delete(data);
    cJSON_Delete(intPara);
    return nullptr;
  }
  add(root, "deviceModel", cJSON_CreateString("hub_ds"));
  add(root, "subDeviceId", cJSON_CreateString("first"));
  add(root, "method", cJSON_CreateString("callService"));
  add(data, "service", cJSON_CreateString(service));
  add(data, "intPara", intPara);
  add(root, "data", data);
  return root;
}

}  // namespace

cJSON *ota_build_envelope(const char *method, const char *traceId, cJSON *data) {
  // This replacement happens before the null check below, so only a second failed allocation
  // leaves data null.
  if (data == nullptr) {
    data = cJSON_CreateObject();
  }
  cJSON *root = cJSON_CreateObject();
  if (root == nullptr || data == nullptr) {
    cJSON_Delete(root);
    cJSON_Delete(data);
    return nullptr;
  }
  add(root, "method", cJSON_CreateString(method != nullptr ? method : ""));
  if (traceId != nullptr && traceId[0] != '\0') {
    add(root, "traceId", cJSON_CreateString(traceId));
  }
  add(root, "data", data);
  return root;
}

cJSON *ota_build_error_ack(const char *method, const char *traceId, int code) {
  cJSON *root = cJSON_CreateObject();
  cJSON *result = cJSON_CreateObject();
  if (root == nullptr || result == nullptr) {
    cJSON_Delete(root);
    cJSON_Delete(result);
    return nullptr;
  }
  add(root, "method", cJSON_CreateString(method != nullptr ? method : ""));
  add(root, "code", cJSON_CreateNumber(code));
  if (traceId != nullptr && traceId[0] != '\0') {
    add(root, "traceId", cJSON_CreateString(traceId));
  }
  add(root, "result", result);
  return root;
}

// Nests the status object in data.upgradeStatus of the envelope. The status and the percent depend
// on p; the members before them do not.
cJSON *ota_build_firm_up_v2(const char *traceId, const char *latestVersion, const char *fwUrl, int p) {
  cJSON *status = cJSON_CreateObject();
  if (status == nullptr) {
    return nullptr;
  }
  add(status, "pluginName", cJSON_CreateString("mcuFw"));
  add(status, "currentVersion", cJSON_CreateString(OTA_SOC_VERSION));
  add(status, "latestVersion", cJSON_CreateString(latestVersion));
  add(status, "fwUrl", cJSON_CreateString(fwUrl));
  // The literals equal OTA_PROGRESS_DONE, OTA_PROGRESS_FAILED and OTA_PROGRESS_STARTED. Other
  // codes count as running: 45 gives status 5 with percent 45, and 100 is still status 5, since
  // only 208 reports the end. The order of the two members differs between the cases and is part
  // of the text that is sent.
  switch (p) {
    case 208:
      add(status, "percent", cJSON_CreateNumber(100));
      add(status, "status", cJSON_CreateNumber(0));
      break;
    case 255:
      add(status, "status", cJSON_CreateNumber(1));
      break;
    case 200:
      break;
    default:
      add(status, "status", cJSON_CreateNumber(5));
      add(status, "percent", cJSON_CreateNumber(p));
      break;
  }
  // The status is not yet attached to anything, so it has to be deleted by hand when this
  // allocation fails; after the add below it goes with data.
  cJSON *data = cJSON_CreateObject();
  if (data == nullptr) {
    cJSON_Delete(status);
    return nullptr;
  }
  add(data, "upgradeStatus", status);
  return ota_build_envelope("reportFirmUpV2", traceId, data);
}

// Sends p untranslated, so the end of an update appears here as 208 and not as 100 percent.
cJSON *ota_build_upgrade_notify(const char *traceId, const char *firmVersion, int p) {
  cJSON *data = cJSON_CreateObject();
  if (data == nullptr) {
    return nullptr;
  }
  add(data, "firmName", cJSON_CreateString("mcu"));
  add(data, "firmVersion", cJSON_CreateString(firmVersion));
  add(data, "upgradeStatus", cJSON_CreateNumber(p));
  return ota_build_envelope("upgradeNotify", traceId, data);
}

cJSON *ota_build_ncp_ota(const char *path, const char *version) {
  cJSON *inner = cJSON_CreateObject();
  // A null inner object is passed on, and callservice turns it into a null result.
  if (inner != nullptr) {
    add(inner, "tty", cJSON_CreateString("/dev/ttySAK1"));
    add(inner, "filePath", cJSON_CreateString(path));
    add(inner, "version", cJSON_CreateString(version));
  }
  return callservice("otaNcp", inner);
}

cJSON *ota_build_ncp_version_request() { return callservice("getNcpVersion", cJSON_CreateObject()); }

cJSON *ota_build_product_info(const char *traceId, const char *socVersion, const char *mac, double rssi) {
  cJSON *data = cJSON_CreateObject();
  if (data == nullptr) {
    return nullptr;
  }
  add(data, "socVersion", cJSON_CreateString(socVersion));
  add(data, "ZBMAC", cJSON_CreateString(mac));
  add(data, "ZBRssi", cJSON_CreateNumber(rssi));
  return ota_build_envelope("reportProductInfo", traceId, data);
}

// A text that does not fit is cut to size - 1 characters and still ends in NUL. The size must be
// positive, as a negative one would become a huge bound in the cast.
void ota_combined_version(const char *wifi, const char *soc, char *out, int size) {
  std::snprintf(out, static_cast<size_t>(size), "%s(%s)", wifi, soc);
}
