// What of a peer's JSON may reach a device: every member the Zigbee network service,
// the cloud or another service says about a device passes here before it is applied,
// and a sensor's history record before it goes to the cloud. A member that does not
// fit is skipped and logged, never cut nor wrapped: a cut id names another device, a
// battery of -5 held in its byte reads 251.
// Task thread only (the callers are the handlers).
#pragma once

#include <cjson/cJSON.h>

#include "obj_model_decl.h"

// Applies a peer's JSON to a node as obj_model_get_chang_device_property does (out =
// current plus the members naming properties; 0 when one applied), except that a
// member that does not fit its property is skipped and logged (level 1): a text longer
// than its field, and for the two sensor models a number outside the reading's range
// (peer_json.cpp). A member of the wrong JSON type is the property conversion's to
// refuse. The peer's JSON is not changed.
int zk_apply_peer_json(const device_node_t *current, const cJSON *json, device_node_t *out);

// A sensor's history record as the cloud gets it: only the readings the model declares
// (temperature, humidity, battery, under the name or alias the record used), each
// checked and clamped as a live reading is, held as its property holds it. Other
// members are dropped and logged. Null when no reading is left (or no memory).
cJSON *zk_history_entry(const device_node_t *node, const cJSON *in);

// The clamps of a stored reading.
inline constexpr double ZK_TEMP_MIN_F = -105.0;
inline constexpr double ZK_TEMP_MAX_F = 105.0;
inline constexpr int ZK_HUMIDITY_MIN = 0;
inline constexpr int ZK_HUMIDITY_MAX = 100;
double zk_clamp_temp_f(double t);
int zk_clamp_humidity(int h);
