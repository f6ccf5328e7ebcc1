// Receive path, dispatcher and local notifications of the update manager, as the
// runtime is handed them (imgkeeper_main.cpp's service_desc_t). The runtime's
// on_task_message hands each bus text to the simple dispatcher, which runs the
// method's server and subscription rows of "hub_ds_ota" on ota_node with a stack
// ota_msg_t; the download thread's events come back as task messages to
// ota_task_message. Notifications run a notify row of the model for one device, on
// the task thread, with an ota_msg_t record.
#pragma once

#include <cjson/cJSON.h>

#include "ota_model.h"
#include "service_runtime.h"
#include "task_loop.h"

// What the runtime runs (service_run): queue 7, the model "hub_ds_ota", the simple
// dispatcher, download events, notifications with ota_msg_t, the ack and report
// senders, and a check that the download channel joined the bus. The path of an update
// request through them is in README.md.
extern const service_desc_t imgkeeper_service;

// Task messages other than bus texts: a download event goes to the update.
void ota_task_message(zonekeeper_task_msg_t *msg);

// Parses one bus message and runs its server, then its subscription handler.
int morbex_pro_simple_dispatch_process(const char *text, int length);

// The notify handler of `method` for the device (deviceModel, subDeviceId), with an
// ota_msg_t record (the runtime's morbex_exec_notify_callback runs it). payload is
// passed along and never read.
int ota_exec_notify(const char *deviceModel, const char *subDeviceId, const char *method, cJSON *payload);
int morbex_fill_notify_msg_struct_pro(const char *deviceModel, const char *subDeviceId, const char *method,
                                      cJSON *payload, ota_msg_t *record);
int morbex_notify_process(ota_msg_t *record);

// "%lld" of the current time in milliseconds into a trace id.
void ota_stamp_trace(char (&traceId)[OTA_TRACE_LEN]);
