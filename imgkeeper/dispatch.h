// Receive path, dispatcher and local notifications of the update manager. The bus
// callback (the framework's on_bus_message) only queues texts into the task; the
// task handler below hands each to the simple dispatcher, which runs the method's
// server and subscription rows of "hub_ds_ota" on ota_node with a stack ota_msg_t.
// Notifications run a notify row of the model for one device, on the task thread.
#pragma once

#include <cjson/cJSON.h>

#include "ota_model.h"
#include "zonekeeper_task.h"

// Task handler: a bus text logs "recv :\r\n%s" at level 4 and is dispatched (a
// nonzero result logs "does`t dispose \r\n"); a download event goes to the update.
void on_task_message(zonekeeper_task_msg_t *msg);

// Parses one bus message and runs its server, then its subscription handler.
int morbex_pro_simple_dispatch_process(const char *text, int length);

// The notify handler of `method` for the device (deviceModel, subDeviceId). payload
// is passed along and never read.
int morbex_exec_notify_callback(const char *deviceModel, const char *subDeviceId, const char *method, cJSON *payload);
int morbex_fill_notify_msg_struct_pro(const char *deviceModel, const char *subDeviceId, const char *method,
                                      cJSON *payload, ota_msg_t *record);
int morbex_notify_process(ota_msg_t *record);

// "%lld" of the current time in milliseconds into a trace id.
void ota_stamp_trace(char (&traceId)[OTA_TRACE_LEN]);
