// Builders of the JSON texts the update manager sends, in the members' exact order,
// free of the bus and the device table so that each can be checked alone. Every
// builder returns a new tree (the caller deletes it) or null when an object cannot
// be made.
#pragma once

#include <cjson/cJSON.h>

// {"method", "traceId" (only when not empty), "data": data}; takes data over (also on
// failure). data null gives an empty object.
cJSON *ota_build_envelope(const char *method, const char *traceId, cJSON *data);

// Error acknowledgement {"method", "code", "traceId" (only when not empty), "result": {}}.
cJSON *ota_build_error_ack(const char *method, const char *traceId, int code);

// "reportFirmUpV2" for progress code p.
cJSON *ota_build_firm_up_v2(const char *traceId, const char *latestVersion, const char *fwUrl, int p);
// "upgradeNotify" for progress code p.
cJSON *ota_build_upgrade_notify(const char *traceId, const char *firmVersion, int p);

// The "callService" requests to the Zigbee network service.
cJSON *ota_build_ncp_ota(const char *path, const char *version);
cJSON *ota_build_ncp_version_request();

// "reportProductInfo".
cJSON *ota_build_product_info(const char *traceId, const char *socVersion, const char *mac, double rssi);

// Combined version text "%s(%s)" of the Wi-Fi and this program's version (256-byte bound).
void ota_combined_version(const char *wifi, const char *soc, char *out, int size);
