// Local requests and their time-outs.
#include "service_request.h"

#include <cstdio>

#include "device_table.h"
#include "obj_model.h"

namespace {

// Failures after the argument check are logged under this name.
constexpr const char *REQUEST_LOG_NAME = "morbex_request_pre_half";

}  // namespace

// Sends a local request through its model's request row and keeps the record alive while an answer
// is awaited. The record belongs to the sending function until a timer is armed; after that the
// timer's callback frees it, on expiry or on deletion. The name built from model, device and
// method ties the two together, so at most one request per name is pending.
service_timer_name_t service_timer_name(const char *model, const char *subDeviceId, const char *method) {
  service_timer_name_t name{};
  // Null parts become empty text: model "a", a null id and method "m" give "a//m".
  std::snprintf(name.text, sizeof name.text, "%s/%s/%s", model != nullptr ? model : "",
                subDeviceId != nullptr ? subDeviceId : "", method != nullptr ? method : "");
  return name;
}

int morbex_exec_request_callback(const char *deviceModel, const char *subDeviceId, const char *method,
                                 const cJSON *data) {
  if (deviceModel == nullptr || subDeviceId == nullptr || method == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_NULL_PARAM);
    return SERVICE_ERR_PARAM;
  }
  service_msg_t *record = service_msg_new();
  if (record == nullptr) {
    service_log_fail(REQUEST_LOG_NAME, SERVICE_LOG_NULL_PARAM);
    return SERVICE_ERR_OTHER;
  }
  service_copy_text(record->subDeviceId, subDeviceId);
  service_copy_text(record->deviceModel, deviceModel);
  service_copy_text(record->service, method);
  service_copy_text(record->method, method);
  service_msg_stamp_local(record);
  // A deep copy, because the record can outlive this call while the caller keeps its own tree;
  // service_msg_free deletes the copy.
  record->data = data != nullptr ? cJSON_Duplicate(data, 1) : nullptr;
  record->result = nullptr;

  const obj_model_request_t *entry = obj_model_match_request(deviceModel, method);
  device_node_t *device = entry != nullptr ? zonekeeper_find_device_safe(deviceModel, subDeviceId) : nullptr;
  // A dropped request still returns SERVICE_OK, so the caller learns of it only from the log.
  if (entry == nullptr || device == nullptr || entry->handler == nullptr) {
    service_log_fail(REQUEST_LOG_NAME, SERVICE_LOG_GET_ENTRY);
    service_msg_free(record);
    return SERVICE_OK;
  }
  if (entry->handler(device, SERVICE_EVENT_EXECUTE, record) != 0 || entry->timeout == 0) {
    service_msg_free(record);  // nothing was sent, or nothing to wait for
    return SERVICE_OK;
  }
  const service_timer_name_t name = service_timer_name(deviceModel, subDeviceId, record->service);
  zonekeeper_task_del_timer(name.text);  // an older identical request is cancelled; its callback frees it
  // The row's timeout is in seconds: 5 becomes 5000 ms, widened to 64 bits before multiplying. A
  // result of 0 means no timer took the record, so it is freed here.
  if (zonekeeper_task_add_timer(name.text, static_cast<int64_t>(entry->timeout) * 1000, 0, nullptr,
                                morbex_request_pre_time_out_half, record) == 0) {
    service_log_fail(REQUEST_LOG_NAME, SERVICE_LOG_ADD_TIMER);
    service_msg_free(record);
  }
  return SERVICE_OK;
}

int morbex_request_pre_time_out_half(int event, void *context) {
  auto *record = static_cast<service_msg_t *>(context);
  if (record == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_NULL_PARAM);
    return SERVICE_ERR_PARAM;
  }
  // Deletion also ends here, for instance when a newer identical request replaces this one; the
  // row then hears nothing.
  if (event != ZK_TIMER_EXPIRED) {
    service_msg_free(record);
    return SERVICE_OK;
  }
  const obj_model_request_t *entry = obj_model_match_request(record->deviceModel, record->service);
  if (entry == nullptr || entry->handler == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_GET_ENTRY);
    service_msg_free(record);
    return SERVICE_ERR_OTHER;
  }
  // An answer the entry refused left the timer armed, but its tree was freed with the
  // message: the time-out must not hand it on.
  record->result = nullptr;
  // Looked up again, as the device may have gone during the wait; the handler is called even when
  // this is null.
  device_node_t *device = zonekeeper_find_device_safe(record->deviceModel, record->subDeviceId);
  entry->handler(device, SERVICE_EVENT_TIMEOUT, record);
  service_msg_free(record);
  entry->handler(device, SERVICE_EVENT_DONE_TIMEOUT, nullptr);
  return SERVICE_OK;
}
