// The steps shared by SV1 and SV2: server, subscription, tracking of answers, records,
// replies, the busy rule and server time-outs.
#include <cstring>

#include "device_table.h"
#include "models.h"
#include "morbex_log.h"
#include "obj_model.h"
#include "obj_text.h"
#include "service_hooks.h"
#include "service_request.h"
#include "sv_core.h"
#include "task_loop.h"
#include "zk_json.h"

namespace {

// Parses a bus text, picks the face by the presence of "deviceModel" and tries the message in two
// ways: "data" goes to the server step and, if that fails, to the subscription data step; "result"
// goes to the tracking step and then to the subscription result step. A step reads the address,
// finds the row, then the device, and calls the row's handler with a record. A server operation
// with a time-out leaves its record with a timer named after model, device id and method, and
// stays busy until that timer expires.
constexpr const char *NO_TRACE_ID = "NOT TRACEID";
constexpr const char *TIME_OUT_MSG = "请求超时";

// Where a message is addressed: the method and, for SV2, the model and Zigbee-side id.
struct sv_address_t {
  const char *method;
  const char *deviceModel;  // SV2 only
  const char *zigbeeId;     // SV2 only
};

// For SV1 both device members stay null and are not asked for, so {"method":"x"} is a full address
// there, while SV2 rejects it.
bool read_address(const sv_face_t &f, const cJSON *message, sv_address_t *a) {
  a->method = zk_json_string(message, "method");
  a->deviceModel = f.by_device ? zk_json_string(message, "deviceModel") : nullptr;
  a->zigbeeId = f.by_device ? zk_json_string(message, "subDeviceId") : nullptr;
  return a->method != nullptr && (!f.by_device || (a->deviceModel != nullptr && a->zigbeeId != nullptr));
}

// The device a message is handled for: SV1 the model's first device, SV2 the device
// whose Zigbee-side id the message names. SV1's rule suits the hub and the thermostat's
// own sensor, each alone in its model; a message about a Zigbee sensor that names none
// (no "deviceModel") would rewrite whichever sensor comes first, so it reaches none.
device_node_t *target_node(const sv_face_t &f, const char *model, const sv_address_t &a) {
  if (f.by_device) {
    return zonekeeper_find_device_safe_another_subDeviceId(model, a.zigbeeId);
  }
  if (std::strcmp(model, ZK_MODEL_SENSOR) == 0) {
    morbex_print(1, "\n%s---%d--- \"%.40s\" names no sensor (no \"deviceModel\"), nothing applied", f.tag, __LINE__,
                 a.method);
    return nullptr;
  }
  return zonekeeper_get_first_node(model);
}

// The model a row belongs to: SV2 names it; SV1 writes the owner found by the lookup.
void copy_model(char (&model)[OBJ_ID_LEN], const char *name) { obj_copy_text(model, name, OBJ_ID_LEN); }

// When a row is returned, model holds its owner on both faces: SV2 copies the name from the
// message before the lookup, SV1 has the lookup write it. Callers rely on this to find the device,
// name the timer and fill the record.
const obj_model_server_t *find_server(const sv_face_t &f, const sv_address_t &a, char (&model)[OBJ_ID_LEN]) {
  if (f.by_device) {
    copy_model(model, a.deviceModel);
    return obj_model_match_server(a.deviceModel, a.method);
  }
  return obj_model_match_server_trave(model, OBJ_ID_LEN, a.method);
}

const obj_model_request_t *find_request(const sv_face_t &f, const sv_address_t &a, char (&model)[OBJ_ID_LEN]) {
  if (f.by_device) {
    copy_model(model, a.deviceModel);
    return obj_model_match_request(a.deviceModel, a.method);
  }
  return obj_model_match_request_trave(model, OBJ_ID_LEN, a.method);
}

const obj_model_subscription_t *find_subscription(const sv_face_t &f, const sv_address_t &a,
                                                  char (&model)[OBJ_ID_LEN]) {
  if (f.by_device) {
    copy_model(model, a.deviceModel);
    return obj_model_match_subscrption(a.deviceModel, a.method);
  }
  return obj_model_match_subscrption_trave(model, OBJ_ID_LEN, a.method);
}

// The device-not-found line: SV2's subscription steps name the id itself.
void log_no_device(const sv_face_t &f, const char *func, const sv_address_t &a) {
  service_log_fail(func, f.by_device ? a.zigbeeId : SERVICE_LOG_GET_ENTRY);
}

// What a subscription message addresses: its address, model, row and device.
struct sv_subscription_target_t {
  sv_address_t a;
  // Not just a copy of the address: on SV1 the message names no model, and this is the one place
  // where the owner is kept.
  char model[OBJ_ID_LEN];
  const obj_model_subscription_t *row;
  device_node_t *node;
};

// For both subscription steps: SERVICE_OK, or the first missing piece (logged under
// func) as the data step answers it.
int find_subscription_target(const sv_face_t &f, const cJSON *message, const char *func, sv_subscription_target_t *t) {
  if (!read_address(f, message, &t->a)) {
    service_log_fail(func, SERVICE_LOG_PARSE_JSON);
    return SERVICE_ERR_PARSE;
  }
  // The row has to come before the device: SV1 learns the model from this lookup, and target_node
  // needs the model to find its first device.
  t->row = find_subscription(f, t->a, t->model);
  if (t->row == nullptr) {
    morbex_print(6, "%s no subscription \"%s\"", f.tag, t->a.method);
    return SERVICE_ERR_NO_METHOD;
  }
  t->node = target_node(f, t->model, t->a);
  if (t->node == nullptr) {
    log_no_device(f, func, t->a);
    return SERVICE_ERR_NO_DEVICE;
  }
  return SERVICE_OK;
}

// The method goes into two fields because later steps read service: the acknowledgement sends it
// as "method", and the time-out finds the row by it. The id is the device's own subDeviceId, not
// the Zigbee-side id from an SV2 message, so the time-out can find the device again with
// zonekeeper_find_device_safe.
void fill_target(service_msg_t *record, const char *method, const device_node_t *node, const char *model) {
  service_copy_text(record->method, method);
  service_copy_text(record->service, method);
  service_copy_text(record->subDeviceId, node->subDeviceId);
  service_copy_text(record->deviceModel, model);
}

// A missing or non-string "traceId" does not fail the message. The placeholder text takes its
// place and is sent back in replies like a real id; as it is not a number, zk_trace_seconds turns
// it into the current time.
void copy_trace_id(service_msg_t *record, const cJSON *message) {
  const char *trace = zk_json_string(message, "traceId");
  obj_copy_text(record->traceId, trace != nullptr ? trace : NO_TRACE_ID, SERVICE_TRACE_ID_MAX + 1);
}

// An answer whose "code" is a number other than 0 reports a failure: what its
// "result" holds is no answer to apply (a failed id list would remove every sensor).
bool answer_failed(const char *func, const cJSON *message) {
  const cJSON *code = cJSON_GetObjectItemCaseSensitive(message, "code");
  if (!cJSON_IsNumber(code) || code->valuedouble == 0) {
    return false;
  }
  morbex_print(1, "\n%s---%d--- \"%.40s\" answer with code %g: its result is not applied", func, __LINE__,
               zk_json_string(message, "method"), code->valuedouble);
  return true;
}

}  // namespace

cJSON *zk_build_err_ack(int code, const service_msg_t *record) {
  zk_json_ptr root(cJSON_CreateObject());
  cJSON *result = cJSON_CreateObject();
  // Until it is attached to root, result has no owner, so it must be deleted by hand on this path;
  // cJSON_Delete accepts null. The null check on record comes before its first use.
  if (root == nullptr || result == nullptr || record == nullptr) {
    cJSON_Delete(result);
    return nullptr;
  }
  cJSON_AddStringToObject(root.get(), "method", record->service);
  cJSON_AddNumberToObject(root.get(), "code", code);
  if (record->traceId[0] != '\0') {
    cJSON_AddStringToObject(root.get(), "traceId", record->traceId);
  }
  cJSON_AddItemToObject(root.get(), "result", result);
  return root.release();
}

// Unlike the error acknowledgement, this names no method, so the peer has the trace id alone to
// match it to a request; it is therefore written even when empty.
cJSON *zk_build_time_out_reply(const service_msg_t *record) {
  zk_json_ptr root(cJSON_CreateObject());
  cJSON *result = cJSON_CreateObject();
  if (root == nullptr || result == nullptr || record == nullptr) {
    cJSON_Delete(result);
    return nullptr;
  }
  cJSON_AddStringToObject(root.get(), "traceId", record->traceId);
  cJSON_AddNumberToObject(root.get(), "code", -1);
  cJSON_AddStringToObject(root.get(), "msg", TIME_OUT_MSG);
  cJSON_AddItemToObject(root.get(), "result", result);
  return root.release();
}

// On SERVICE_OK the caller owns *out; on any failure *out is null and nothing is left to free. The
// method, service, device and model are not set here: fill_target must follow before the record is
// used for a reply or a time-out.
int sv_gen_record(const sv_face_t &f, const cJSON *message, service_msg_t **out) {
  *out = nullptr;
  if (message == nullptr) {
    service_log_fail(f.gen_fn, SERVICE_LOG_NULL_PARAM);
    return SERVICE_ERR_OTHER;
  }
  service_msg_t *record = service_msg_new();
  if (record == nullptr) {
    service_log_fail(f.gen_fn, SERVICE_LOG_MEM_ALLOC);
    return SERVICE_ERR_OTHER;
  }
  const cJSON *data = zk_json_object(message, "data");
  if (data == nullptr) {
    service_log_fail(f.gen_fn, SERVICE_LOG_NULL_PARAM);
    service_msg_free(record);
    return SERVICE_ERR_OTHER;
  }
  // A deep copy, because a server record can wait on a timer long after
  // morbex_pro_downstream_dispatch_process has released the parsed message.
  record->data = cJSON_Duplicate(data, 1);
  if (record->data == nullptr) {
    service_log_fail(f.gen_fn, SERVICE_LOG_MEM_ALLOC);
    service_msg_free(record);
    return SERVICE_ERR_OTHER;
  }
  copy_trace_id(record, message);
  record->result = nullptr;
  *out = record;
  return SERVICE_OK;
}

int sv_reply_err_ack(const sv_face_t &f, int code, const service_msg_t *record) {
  zk_json_ptr ack(zk_build_err_ack(code, record));
  if (ack == nullptr) {
    service_log_fail(f.reply_fn, SERVICE_LOG_CREATE_JSON);
    return SERVICE_ERR_PARAM;
  }
  send_ack_msg(ack.get());
  return SERVICE_OK;
}

// The record has one owner at a time: this function until the timer is added, the timer's callback
// afterwards. Any code but SERVICE_OK, even from a handler that ran, makes sv_downstream offer the
// same message to the subscriptions.
int sv_server_step(const sv_face_t &f, const cJSON *message) {
  sv_address_t a;
  if (!read_address(f, message, &a)) {
    service_log_fail(f.server_fn, SERVICE_LOG_PARSE_JSON);
    return SERVICE_ERR_PARSE;
  }
  char model[OBJ_ID_LEN] = "";
  const obj_model_server_t *row = find_server(f, a, model);
  if (row == nullptr) {
    morbex_print(6, "%s no register server \"%s\"", f.tag, a.method);
    return SERVICE_ERR_NO_METHOD;
  }
  device_node_t *node = target_node(f, model, a);
  if (node == nullptr) {
    service_log_fail(f.server_fn, SERVICE_LOG_GET_ENTRY);
    return SERVICE_ERR_NO_DEVICE;
  }
  service_msg_t *record = nullptr;
  int ret = sv_gen_record(f, message, &record);
  if (ret != SERVICE_OK) {
    return ret;
  }
  fill_target(record, a.method, node, model);
  // Zero means busy here. The record is built before this test because the acknowledgement takes
  // its method and trace id from it. The handler is not called, so an operation still waiting for
  // its time-out is not started twice on the same device.
  if (obj_model_sevice_is_busy_by_node(node, a.method, nullptr) == 0) {
    sv_reply_err_ack(f, SERVICE_ERR_BUSY, record);
    service_msg_free(record);
    return SERVICE_ERR_BUSY;
  }
  morbex_print(6, "sevice is free");
  // The handler may erase the table (a factory reset): node is not used after it.
  ret = row->handler != nullptr ? row->handler(node, SERVICE_EVENT_EXECUTE, record) : SERVICE_ERR_OTHER;
  // SV1 acknowledges every outcome of a row with the flag; SV2 only failures.
  if (row->ack != 0 && (!f.by_device || ret != SERVICE_OK)) {
    sv_reply_err_ack(f, ret, record);
  }
  // A row without a time-out is finished once its handler returns; a failed one is never left
  // pending, whatever its time-out.
  if (ret != SERVICE_OK || row->timeout == 0) {
    service_msg_free(record);
    return ret;
  }
  // Built from the id saved in the record, since the handler may have freed the node.
  const service_timer_name_t name = service_timer_name(model, record->subDeviceId, a.method);
  // The product is computed in 64 bits: a timeout of 30 becomes 30000, and a large one does not
  // overflow int. If no timer can be added, the record is freed but the result stays SERVICE_OK,
  // because the handler has already done its work.
  if (zonekeeper_task_add_timer(name.text, static_cast<int64_t>(row->timeout) * 1000, 0, nullptr, f.time_out, record) ==
      0) {
    service_log_fail(f.server_fn, SERVICE_LOG_ADD_TIMER);
    service_msg_free(record);
    return SERVICE_OK;
  }
  // Set only once the timer exists, because the expiry is what clears the mark; marking earlier
  // would leave the service busy for good when the timer could not be added.
  obj_model_set_sevice_busy_status(model, record->subDeviceId, a.method, OBJ_SERVICE_BUSY);
  return SERVICE_OK;
}

int sv_subscription_data_step(const sv_face_t &f, const cJSON *message) {
  sv_subscription_target_t t{};
  int ret = find_subscription_target(f, message, f.subscription_data_fn, &t);
  if (ret != SERVICE_OK) {
    return ret;
  }
  service_msg_t *record = nullptr;
  ret = sv_gen_record(f, message, &record);
  if (ret != SERVICE_OK) {
    return ret;
  }
  fill_target(record, t.a.method, t.node, t.model);
  // The record is freed right after the call, so a handler must copy what it wants to keep. A row
  // without a handler counts as a failure.
  ret = t.row->handler != nullptr ? t.row->handler(t.node, SERVICE_EVENT_EXECUTE, record) : SERVICE_ERR_OTHER;
  service_msg_free(record);
  return ret;
}

int sv_track_step(const sv_face_t &f, const cJSON *message) {
  sv_address_t a;
  if (!read_address(f, message, &a)) {
    service_log_fail(f.track_fn, SERVICE_LOG_PARSE_JSON);
    return SERVICE_ERR_PARSE;
  }
  char model[OBJ_ID_LEN] = "";
  const obj_model_server_t *server = find_server(f, a, model);
  const obj_model_request_t *request = server == nullptr ? find_request(f, a, model) : nullptr;
  if (server == nullptr && request == nullptr) {
    return SERVICE_ERR_NO_METHOD;
  }
  device_node_t *node = target_node(f, model, a);
  if (node == nullptr) {
    service_log_fail(f.track_fn, SERVICE_LOG_GET_ENTRY);
    return SERVICE_ERR_NO_DEVICE;
  }
  char subDeviceId[OBJ_ID_LEN];
  obj_copy_text(subDeviceId, node->subDeviceId, OBJ_ID_LEN);
  const service_timer_name_t name = service_timer_name(model, subDeviceId, a.method);
  auto *record = static_cast<service_msg_t *>(zonekeeper_task_find_timer(name.text));
  if (record == nullptr) {
    return SERVICE_ERR_NO_TIMER;
  }
  // Only the answer to the pending request is its answer: the reply repeats its trace id.
  const char *trace = zk_json_string(message, "traceId");
  if (trace == nullptr || std::strcmp(trace, record->traceId) != 0) {
    morbex_print(1, "\n%s---%d--- \"%.40s\" answer with trace id \"%.40s\" is not the pending request's, not taken",
                 f.track_fn, __LINE__, a.method, trace != nullptr ? trace : "(none)");
    return SERVICE_ERR_NO_TIMER;
  }
  cJSON *result = zk_json_object(message, "result");
  // A server operation completes by its time-out only: its completion would come in
  // "data", which never reaches this step.
  if (server != nullptr || result == nullptr || request->handler == nullptr) {
    service_log_fail(f.track_fn, SERVICE_LOG_NULL_PARAM);
    return SERVICE_ERR_OTHER;
  }
  int ret = SERVICE_OK;  // a failed answer still ends its request; its result is not applied
  if (!answer_failed(f.track_fn, message)) {
    record->result = result;
    ret = request->handler(node, SERVICE_EVENT_ANSWER, record);
    record->result = nullptr;  // the answer's tree goes with the message
  }
  if (ret != SERVICE_OK) {
    return ret;  // the timer stays: the request still ends by its time-out
  }
  // The handler may have sent the same request again: only this record's timer goes.
  if (zonekeeper_task_find_timer(name.text) == record) {
    zonekeeper_task_del_timer(name.text);
  }
  request->handler(zonekeeper_find_device_safe(model, subDeviceId), SERVICE_EVENT_DONE_ANSWER, nullptr);
  return SERVICE_OK;
}

int sv_subscription_result_step(const sv_face_t &f, const cJSON *message) {
  if (message == nullptr) {
    service_log_fail(f.subscription_result_fn, SERVICE_LOG_NULL_PARAM);
    return SERVICE_ERR_PARAM;
  }
  sv_subscription_target_t t{};
  const int ret = find_subscription_target(f, message, f.subscription_result_fn, &t);
  if (ret != SERVICE_OK) {
    // Unlike the data step, SV1 passes over an unaddressed answer, and both a missing device.
    return ret == SERVICE_ERR_NO_METHOD || (ret == SERVICE_ERR_PARSE && f.by_device) ? ret : SERVICE_OK;
  }
  cJSON *result = zk_json_object(message, "result");
  if (result == nullptr) {
    service_log_fail(f.fill_fn, SERVICE_LOG_NULL_PARAM);
    return SERVICE_OK;
  }
  if (answer_failed(f.subscription_result_fn, message)) {
    return SERVICE_OK;
  }
  service_msg_t record{};
  copy_trace_id(&record, message);
  record.result = result;
  fill_target(&record, t.a.method, t.node, t.model);
  if (t.row->handler != nullptr) {
    t.row->handler(t.node, SERVICE_EVENT_ANSWER, &record);
  }
  return SERVICE_OK;
}

// Takes over the record from the timer and frees it on every path. An event other than expiry does
// no more than that: no handler call, no reply and no change to the busy mark.
int sv_server_time_out(const sv_face_t &f, int event, void *context) {
  auto *record = static_cast<service_msg_t *>(context);
  if (record == nullptr) {
    service_log_fail(f.time_out_fn, SERVICE_LOG_NULL_PARAM);
    return SERVICE_ERR_PARAM;
  }
  if (event != ZK_TIMER_EXPIRED) {
    service_msg_free(record);
    return SERVICE_OK;
  }
  const obj_model_server_t *row = obj_model_match_server(record->deviceModel, record->service);
  if (row == nullptr || row->handler == nullptr) {
    service_log_fail(f.time_out_fn, SERVICE_LOG_GET_ENTRY);
    service_msg_free(record);
    return SERVICE_ERR_OTHER;
  }
  // The device may have gone while the timer ran; the handler is still called, with whatever this
  // lookup gives, so it must cope with a missing device.
  device_node_t *device = zonekeeper_find_device_safe(record->deviceModel, record->subDeviceId);
  row->handler(device, SERVICE_EVENT_TIMEOUT, record);
  obj_model_set_sevice_busy_status(record->deviceModel, record->subDeviceId, record->service, OBJ_SERVICE_FREE);
  if (zk_json_ptr reply{zk_build_time_out_reply(record)}) {
    send_ack_msg(reply.get());
  }
  service_msg_free(record);
  return SERVICE_OK;
}

int sv_downstream(const sv_face_t &f, const cJSON *message) {
  if (message == nullptr) {
    service_log_fail(f.downstream_fn, SERVICE_LOG_PARSE_JSON);
    return SERVICE_ERR_PARSE;
  }
  if (zk_json_has(message, "data")) {
    const int ret = sv_server_step(f, message);
    if (ret != SERVICE_OK) {
      sv_subscription_data_step(f, message);
    }
    return ret;
  }
  if (zk_json_has(message, "result")) {
    const int ret = sv_track_step(f, message);
    if (ret != SERVICE_OK) {
      sv_subscription_result_step(f, message);
    }
    return ret;
  }
  return SERVICE_OK;
}
