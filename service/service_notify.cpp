// Local notifications to a model's notify handler.
#include "service_notify.h"

#include <cstring>

#include "device_table.h"
#include "obj_model.h"
#include "service_runtime.h"

// Runs a model's notify handler synchronously on the caller's thread. The entry asks the running
// service's record for its notify function on each call and falls back to the framework's own,
// which fills a record, finds the device and its row, and returns the handler's result. The
// payload is only borrowed, through result.
int morbex_fill_notify_msg_struct_pro(const char *deviceModel, const char *subDeviceId, const char *method,
                                      cJSON *payload, service_msg_t *record) {
  if (record == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_NULL_PARAM);
    return SERVICE_ERR_PARAM;
  }
  std::memset(record, 0, sizeof *record);
  // The stamp leaves the source fields untouched when there is no hub node, so the zeroing before
  // it is what makes them empty.
  service_msg_stamp_local(record);
  service_copy_text(record->deviceModel, deviceModel);
  service_copy_text(record->subDeviceId, subDeviceId);
  service_copy_text(record->service, method);
  record->result = payload;
  record->data = nullptr;
  return SERVICE_OK;
}

int morbex_notify_process(service_msg_t *record) {
  if (record == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_NULL_PARAM);
    return SERVICE_ERR_PARAM;
  }
  device_node_t *device = zonekeeper_find_device_safe(record->deviceModel, record->subDeviceId);
  // The row is looked up only for a known device, so a missing device and a missing row both end
  // in the check below.
  const obj_model_notify_t *entry =
      device != nullptr ? obj_model_match_notify(record->deviceModel, record->service) : nullptr;
  if (entry == nullptr || entry->handler == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_GET_ENTRY);
    return SERVICE_ERR_OTHER;
  }
  return entry->handler(device, record);
}

int morbex_exec_notify_callback(const char *deviceModel, const char *subDeviceId, const char *method, cJSON *payload) {
  const service_desc_t *desc = service_running();
  const service_notify_fn notify = desc != nullptr && desc->notify != nullptr ? desc->notify : service_msg_notify;
  return notify(deviceModel, subDeviceId, method, payload);
}

int service_msg_notify(const char *deviceModel, const char *subDeviceId, const char *method, cJSON *payload) {
  // Lives for this call only and owns nothing, since data is null, so it needs no
  // service_msg_free.
  service_msg_t record;
  const int ret = morbex_fill_notify_msg_struct_pro(deviceModel, subDeviceId, method, payload, &record);
  if (ret != SERVICE_OK) {
    return ret;
  }
  return morbex_notify_process(&record);
}
