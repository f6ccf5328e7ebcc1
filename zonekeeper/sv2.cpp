// SV2: messages addressed to one device (model and Zigbee-side id).
#include "sv.h"

const sv_face_t sv2_face = {
    "SV2",
    true,
    "Morbex_SV2_downstream_dispatch_process",
    "SV2_server_dispatch_process",
    "SV2_subscrption_data_process",
    "SV2_track_dispatch_process",
    "SV2_subscrption_result_process",
    "SV2_server_gen_req_msg_struct_pro",
    "SV2_server_reply_err_ack",
    "SV2_server_time_out",
    "SV2_server_fill_req_msg_struct_pro",
    SV2_server_time_out,
};

int Morbex_SV2_downstream_dispatch_process(const cJSON *message) { return sv_downstream(sv2_face, message); }
int SV2_server_dispatch_process(const cJSON *message) { return sv_server_step(sv2_face, message); }
int SV2_subscrption_data_process(const cJSON *message) { return sv_subscription_data_step(sv2_face, message); }
int SV2_track_dispatch_process(const cJSON *message) { return sv_track_step(sv2_face, message); }
int SV2_subscrption_result_process(const cJSON *message) { return sv_subscription_result_step(sv2_face, message); }
int SV2_server_gen_req_msg_struct_pro(const cJSON *message, service_msg_t **record) {
  return sv_gen_record(sv2_face, message, record);
}
int SV2_server_reply_err_ack(int code, const service_msg_t *record) { return sv_reply_err_ack(sv2_face, code, record); }
// The table holds this function as the callback sv_server_step gives to its timer, so an expiry
// comes back with the SV2 names for its log lines.
int SV2_server_time_out(int event, void *record) { return sv_server_time_out(sv2_face, event, record); }
