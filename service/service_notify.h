// Local notification machinery: runs a model's notify handler for one device with a
// record made on the caller's stack. The payload stays the caller's; handlers read it
// during the call only.
// Each function lives in this header's own translation unit: a service with its own
// notification record (imgkeeper) defines these names itself and, linking the static
// framework library, never pulls this one in.
#pragma once

#include <cjson/cJSON.h>

#include "service_msg.h"

// -59999999 when the device or its notify entry is missing; otherwise the handler's result.
int morbex_exec_notify_callback(const char *deviceModel, const char *subDeviceId, const char *method, cJSON *payload);
// Zeroes record and fills it: source and time stamp as a local record, deviceModel,
// subDeviceId and service from the arguments, result = payload, data = null.
int morbex_fill_notify_msg_struct_pro(const char *deviceModel, const char *subDeviceId, const char *method,
                                      cJSON *payload, service_msg_t *record);
int morbex_notify_process(service_msg_t *record);
