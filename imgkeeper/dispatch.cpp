// Simple dispatcher and notification path.
#include "dispatch.h"

#include <cstdio>
#include <cstring>

#include "device_table.h"
#include "morbex_log.h"
#include "obj_model.h"
#include "obj_text.h"
#include "service_hooks.h"
#include "service_msg.h"
#include "service_time.h"
#include "upgrade.h"

namespace {

// Returns 0 on each path, also for an unknown method or when no device is set, so such messages
// are dropped without the caller hearing of it.
int simple_dispatch_process(cJSON *root) {
  const cJSON *method_item = root != nullptr ? cJSON_GetObjectItem(root, "method") : nullptr;
  if (method_item == nullptr || !cJSON_IsString(method_item)) {
    service_log_fail("simple_dispatch_process", SERVICE_LOG_PARSE_JSON, 182);
    return 0;
  }
  // The buffer is as large as record.method, so the name used for the lookups also has room when
  // it is copied into the record below.
  char method[OTA_TEXT_LEN];
  obj_copy_text(method, method_item->valuestring, sizeof method);
  if (ota_node == nullptr) {
    return 0;
  }
  const char *model = ota_node->head->name;
  // Both tables are searched, because a method may have a row in just one of them: "upgradeDevice"
  // is a server row, "syncWifiInfo" a subscription row.
  const obj_model_server_t *server = obj_model_match_server(model, method);
  const obj_model_subscription_t *sub = obj_model_match_subscrption(model, method);
  if (server == nullptr && sub == nullptr) {
    return 0;
  }

  // The record lives on this stack and its data and result point into root, which the caller
  // deletes after the return. A handler that needs either later must copy it.
  ota_msg_t record{};
  const cJSON *trace = cJSON_GetObjectItem(root, "traceId");
  if (trace != nullptr && cJSON_IsString(trace)) {
    obj_copy_text(record.traceId, trace->valuestring, sizeof record.traceId);
  }
  int event = 0;
  // "data" wins over "result": a message with both runs as an execute event with record.result
  // left null. A message with neither runs no handler.
  if (cJSON *data = cJSON_GetObjectItem(root, "data")) {
    event = SERVICE_EVENT_EXECUTE;
    record.data = data;
  } else if (cJSON *result = cJSON_GetObjectItem(root, "result")) {
    // An answer gets the current time in place of the traceId copied above; a message with "data"
    // keeps the sender's.
    ota_stamp_trace(record.traceId);
    event = SERVICE_EVENT_ANSWER;
    record.result = result;
  } else {
    return 0;
  }
  obj_copy_text(record.method, method, sizeof record.method);
  obj_copy_text(record.subDeviceId, ota_node->subDeviceId, sizeof record.subDeviceId);
  obj_copy_text(record.deviceModel, model, sizeof record.deviceModel);

  // Both handlers get the same record, so what the server handler changes in it is seen by the
  // subscription handler. Their return values are not used.
  if (server != nullptr && server->handler != nullptr) {
    morbex_print(6, "server: %s", method);
    server->handler(ota_node, event, &record);
  }
  if (sub != nullptr && sub->handler != nullptr) {
    morbex_print(6, "subscrption: %s", method);
    sub->handler(ota_node, event, &record);
  }
  return 0;
}

// The download channel joins as record queue 12 while the model registers: without
// it no package can arrive.
int ota_channel_ready() {
  if (ota_down_joined()) {
    return 0;
  }
  morbex_print(1, "\n%s---%d--- cannot join the bus as record queue 12 (HUB_BUS_URL): exiting", __func__, __LINE__);
  return 1;
}

}  // namespace

const service_desc_t imgkeeper_service = {.text_queue = 7,
                                          .register_models = register_ota_model,
                                          .dispatch = morbex_pro_simple_dispatch_process,
                                          .other_task_message = ota_task_message,
                                          .notify = ota_exec_notify,
                                          .ack = service_bus_send_ack,
                                          .report = service_bus_send_report,
                                          .zbnet = nullptr,
                                          .ready = ota_channel_ready};

// Taking the array by reference keeps its length, so sizeof gives OTA_TRACE_LEN and not the size
// of a pointer. A 64-bit decimal needs at most 20 characters and the terminator, well under 36.
void ota_stamp_trace(char (&traceId)[OTA_TRACE_LEN]) {
  std::snprintf(traceId, sizeof traceId, "%lld", static_cast<long long>(get_time_ms()));
}

void ota_task_message(zonekeeper_task_msg_t *msg) {
  if (msg != nullptr && msg->type == OTA_TASK_MSG_DOWN) {
    ota_down_task_event(msg->text, msg->length);
  }
}

int morbex_pro_simple_dispatch_process(const char *text, int /*length*/) {
  if (text == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_NULL_PARAM, 258);
    return SERVICE_ERR_PARAM;
  }
  // Malformed text gives a null root, which the dispatcher checks for and cJSON_Delete accepts, so
  // no separate path is needed. The length is not used: text must be null-terminated.
  cJSON *root = cJSON_Parse(text);
  const int ret = simple_dispatch_process(root);
  cJSON_Delete(root);
  return ret;
}

int morbex_fill_notify_msg_struct_pro(const char *deviceModel, const char *subDeviceId, const char *method,
                                      cJSON * /*payload*/, ota_msg_t *record) {
  if (record == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_MEM_ALLOC, 65);
    return SERVICE_ERR_OTHER;
  }
  // Clearing the whole record leaves data and result null, so a notify handler finds neither in
  // it.
  std::memset(record, 0, sizeof *record);
  ota_stamp_trace(record->traceId);
  obj_copy_text(record->deviceModel, deviceModel, sizeof record->deviceModel);
  obj_copy_text(record->subDeviceId, subDeviceId, sizeof record->subDeviceId);
  obj_copy_text(record->method, method, sizeof record->method);
  return 0;
}

int morbex_notify_process(ota_msg_t *record) {
  if (record == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_NULL_PARAM, 85);
    return SERVICE_ERR_PARAM;
  }
  // The device is looked up again by model and id, so the handler gets the node found now and not
  // a pointer kept by the notifier.
  device_node_t *device = zonekeeper_find_device_safe(record->deviceModel, record->subDeviceId);
  if (device == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_GET_ENTRY, 95);
    return SERVICE_ERR_OTHER;
  }
  const obj_model_notify_t *entry = obj_model_match_notify(record->deviceModel, record->method);
  if (entry == nullptr || entry->handler == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_GET_ENTRY, 99);
    return SERVICE_ERR_OTHER;
  }
  return entry->handler(device, record);
}

int ota_exec_notify(const char *deviceModel, const char *subDeviceId, const char *method, cJSON *payload) {
  ota_msg_t record;
  if (morbex_fill_notify_msg_struct_pro(deviceModel, subDeviceId, method, payload, &record) != 0) {
    service_log_fail("morbex_exec_notify_callback", SERVICE_LOG_PARSE_JSON, 116);
    return SERVICE_ERR_OTHER;
  }
  return morbex_notify_process(&record);
}
