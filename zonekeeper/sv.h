// The two dispatchers of zonekeeper's bus messages. SV1 takes messages without
// "deviceModel": requests and events addressed by method name alone (looked up across
// every model and handled on behalf of the owning model's first device) and answers
// to the requests the service sent. SV2 takes messages addressed to one device by
// "deviceModel" and the device's Zigbee-side id ("subDeviceId" = another_subDeviceId),
// looked up in the named model only. Layers, each calling only the one below: the
// entry (downstream.cpp) parses and picks a face; the faces (sv1.cpp, sv2.cpp) are
// the named functions below, each a table of names and a call of the shared step
// (sv_core.h, sv_core.cpp) for that table.
//
// Messages come from peers: a member of the wrong type reads as missing, "data" and
// "result" must be objects, and a message that fits no row is logged and dropped. An
// answer is the pending request's only with its trace id, and one with a nonzero
// "code" applies no result. SV1 handles no message of the Zigbee sensor model: one
// that names no sensor would reach the first.
// Task thread only.
#pragma once

#include <cjson/cJSON.h>

#include "service_msg.h"
#include "sv_core.h"

// zonekeeper's dispatcher (service_desc_t dispatch): parses one bus text and hands it to
// SV2 when it names a "deviceModel", to SV1 otherwise. Result code; nonzero = not disposed.
int morbex_pro_downstream_dispatch_process(const char *text, int length);

// Entry of a parsed message (null = the text did not parse). Result code.
int Morbex_SV1_downstream_dispatch_process(const cJSON *message);
int Morbex_SV2_downstream_dispatch_process(const cJSON *message);

int SV1_server_dispatch_process(const cJSON *message);
int SV1_subscrption_data_process(const cJSON *message);
int SV1_track_dispatch_process(const cJSON *message);
int SV1_subscrption_result_process(const cJSON *message);
int SV1_server_gen_req_msg_struct_pro(const cJSON *message, service_msg_t **record);
int SV1_server_reply_err_ack(int code, const service_msg_t *record);
int SV1_server_time_out(int event, void *record);

int SV2_server_dispatch_process(const cJSON *message);
int SV2_subscrption_data_process(const cJSON *message);
int SV2_track_dispatch_process(const cJSON *message);
int SV2_subscrption_result_process(const cJSON *message);
int SV2_server_gen_req_msg_struct_pro(const cJSON *message, service_msg_t **record);
int SV2_server_reply_err_ack(int code, const service_msg_t *record);
int SV2_server_time_out(int event, void *record);

extern const sv_face_t sv1_face;
extern const sv_face_t sv2_face;
