// Local notifications: a model's notify handler run for one device with a record made
// on the caller's stack. morbex_exec_notify_callback is the runtime's entry: it runs
// the running service's notify function (service_desc_t), which builds the service's
// own record; service_msg_notify is the framework's, with service_msg_t. The payload
// stays the caller's; handlers read it during the call only.
#pragma once

#include <cjson/cJSON.h>

#include "service_msg.h"

// The running service's notify (service_msg_notify when it names none, or when no
// service runs). Result code.
int morbex_exec_notify_callback(const char *deviceModel, const char *subDeviceId, const char *method, cJSON *payload);

// -59999999 when the device or its notify entry is missing; otherwise the handler's result.
int service_msg_notify(const char *deviceModel, const char *subDeviceId, const char *method, cJSON *payload);
// Zeroes record and fills it: source and time stamp as a local record, deviceModel,
// subDeviceId and service from the arguments, result = payload, data = null.
int morbex_fill_notify_msg_struct_pro(const char *deviceModel, const char *subDeviceId, const char *method,
                                      cJSON *payload, service_msg_t *record);
int morbex_notify_process(service_msg_t *record);
