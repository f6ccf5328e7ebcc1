// SV1: messages addressed by method name alone.
#include "sv.h"

const sv_face_t sv1_face = {
    "SV1",
    false,
    "Morbex_SV1_downstream_dispatch_process",
    "SV1_server_dispatch_process",
    "SV1_subscrption_data_process",
    "SV1_track_dispatch_process",
    "SV1_subscrption_result_process",
    "SV1_server_gen_req_msg_struct_pro",
    "SV1_server_reply_err_ack",
    "SV1_server_time_out",
    "SV1_server_fill_req_msg_struct_pro",
    SV1_server_time_out,
};

int Morbex_SV1_downstream_dispatch_process(const cJSON *message) { return sv_downstream(sv1_face, message); }
int SV1_server_dispatch_process(const cJSON *message) { return sv_server_step(sv1_face, message); }
int SV1_subscrption_data_process(const cJSON *message) { return sv_subscription_data_step(sv1_face, message); }
int SV1_track_dispatch_process(const cJSON *message) { return sv_track_step(sv1_face, message); }
int SV1_subscrption_result_process(const cJSON *message) { return sv_subscription_result_step(sv1_face, message); }
int SV1_server_gen_req_msg_struct_pro(const cJSON *message, service_msg_t **record) {
  return sv_gen_record(sv1_face, message, record);
}
int SV1_server_reply_err_ack(int code, const service_msg_t *record) { return sv_reply_err_ack(sv1_face, code, record); }
// A timer calls back with just an event and a record, so the table needs this wrapper to bring the
// face back in.
int SV1_server_time_out(int event, void *record) { return sv_server_time_out(sv1_face, event, record); }
