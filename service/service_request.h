// Local request machinery: a request the service sends through a model's request
// entry, with a one-shot time-out timer that owns the request record. The answer is
// matched by the dispatcher's tracking step, which finds the timer by name, hands the
// record to the entry with the answer, and deletes the timer.
// Task thread only.
#pragma once

#include <cjson/cJSON.h>

#include "service_msg.h"
#include "task_loop.h"

// Timer name of a pending request or server operation: "model/subDeviceId/method",
// cut to ZK_TIMER_NAME_MAX characters.
struct service_timer_name_t {
  char text[ZK_TIMER_NAME_MAX + 1];
};
service_timer_name_t service_timer_name(const char *model, const char *subDeviceId, const char *method);

// Builds the record (source = p_gw_node, data = a deep copy of data when given), calls
// the model's request entry with event 1 and, when the entry sent something and has a
// time-out, arms the time-out timer (an identical pending request is cancelled first).
// -50000001 for a null name, -59999999 when no record can be made; 0 otherwise (a
// missing entry or device is logged and the request dropped).
int morbex_exec_request_callback(const char *deviceModel, const char *subDeviceId, const char *method,
                                 const cJSON *data);

// Time-out timer callback; context is the request's service_msg_t. On expiry the entry
// gets event 3 with the record (result null: an answer seen before belonged to a freed
// message) and then event 6 without; on deletion the record is released with no event
// to the entry.
int morbex_request_pre_time_out_half(int event, void *record);
