// The steps SV1 and SV2 share: server, subscription and tracking steps, records,
// replies, the busy rule and server time-outs. A step is run for one face, a table
// of the names its log lines carry, its lookups and its time-out callback; this layer
// knows no face and calls nothing above it (the faces and the downstream entry, sv.h).
// Task thread only.
#pragma once

#include <cjson/cJSON.h>

#include "service_msg.h"

// The error acknowledgement {"method", "code", "traceId" (when not empty), "result":{}}
// and the time-out reply {"traceId", "code":-1, "msg", "result":{}} (null: no memory).
cJSON *zk_build_err_ack(int code, const service_msg_t *record);
cJSON *zk_build_time_out_reply(const service_msg_t *record);

// Which face of the dispatcher runs: names of its log lines and its lookups.
struct sv_face_t {
  const char *tag;  // "SV1" / "SV2" in the level-6 no-row lines
  bool by_device;   // SV2: model and device named by the message
  const char *downstream_fn;
  const char *server_fn;
  const char *subscription_data_fn;
  const char *track_fn;
  const char *subscription_result_fn;
  const char *gen_fn;
  const char *reply_fn;
  const char *time_out_fn;
  const char *fill_fn;  // the answer without "result" in the subscription step
  int (*time_out)(int event, void *record);
};
int sv_downstream(const sv_face_t &face, const cJSON *message);
int sv_server_step(const sv_face_t &face, const cJSON *message);
int sv_subscription_data_step(const sv_face_t &face, const cJSON *message);
int sv_track_step(const sv_face_t &face, const cJSON *message);
int sv_subscription_result_step(const sv_face_t &face, const cJSON *message);
int sv_gen_record(const sv_face_t &face, const cJSON *message, service_msg_t **record);
int sv_reply_err_ack(const sv_face_t &face, int code, const service_msg_t *record);
int sv_server_time_out(const sv_face_t &face, int event, void *record);
