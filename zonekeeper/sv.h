// The two dispatchers of zonekeeper's bus messages. SV1 takes messages without
// "deviceModel": requests and events addressed by method name alone (looked up across
// every model and handled on behalf of the owning model's first device) and answers
// to the requests the service sent. SV2 takes messages addressed to one device by
// "deviceModel" and the device's Zigbee-side id ("subDeviceId" = another_subDeviceId),
// looked up in the named model only. Both share one implementation (sv_core.cpp);
// the named functions below are its two faces, logging under their own names.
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

// The error acknowledgement {"method", "code", "traceId" (when not empty), "result":{}}
// and the time-out reply {"traceId", "code":-1, "msg", "result":{}} (null: no memory).
cJSON *zk_build_err_ack(int code, const service_msg_t *record);
cJSON *zk_build_time_out_reply(const service_msg_t *record);

// Which face of the dispatcher runs: names of its log lines and its lookups.
struct sv_face_t {
  const char *tag;  // "SV1" / "SV2" in the level-6 no-row lines
  bool by_device;   // SV2: model and device named by the message
  const char *server_fn;
  const char *subscription_data_fn;
  const char *track_fn;
  const char *subscription_result_fn;
  const char *gen_fn;
  const char *reply_fn;
  const char *time_out_fn;
  int (*time_out)(int event, void *record);
};
extern const sv_face_t sv1_face;
extern const sv_face_t sv2_face;

int sv_downstream(const sv_face_t &face, const cJSON *message);
int sv_server_step(const sv_face_t &face, const cJSON *message);
int sv_subscription_data_step(const sv_face_t &face, const cJSON *message);
int sv_track_step(const sv_face_t &face, const cJSON *message);
int sv_subscription_result_step(const sv_face_t &face, const cJSON *message);
int sv_gen_record(const sv_face_t &face, const cJSON *message, service_msg_t **record);
int sv_reply_err_ack(const sv_face_t &face, int code, const service_msg_t *record);
int sv_server_time_out(const sv_face_t &face, int event, void *record);
