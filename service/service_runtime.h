// The runtime of a bus service. A service hands it one record, service_desc_t: its
// bus queue, its models, its dispatcher, its notification handler and its outgoing
// senders; its main fills the record and calls service_run. The runtime joins the
// bus, runs the task loop and hands every message to what the record names, so no
// function of the runtime is replaced by the service: the path of a message is the
// record's fields, read in one place (service_runtime.cpp).
#pragma once

#include <cjson/cJSON.h>

#include "device_table.h"
#include "service_hooks.h"
#include "task_loop.h"

// A bus text, parsed and handed to the service's rows. Result code; nonzero = not disposed.
using service_dispatch_fn = int (*)(const char *text, int length);
// A local notification: the notify row of method for one device. Result code.
using service_notify_fn = int (*)(const char *deviceModel, const char *subDeviceId, const char *method, cJSON *payload);

struct service_desc_t {
  int text_queue;                                 // bus text queue the service joins (iot_msgq_init)
  zonekeeper_register_fn register_models;         // links the model heads (zonekeeper_init_device_table)
  service_dispatch_fn dispatch;                   // every bus text, on the task thread
  zonekeeper_task_handler_fn other_task_message;  // task messages of other types; null: ignored
  service_notify_fn notify;                       // morbex_exec_notify_callback; null: service_msg_notify
  service_hook_fn ack, report, zbnet;             // outgoing senders (set_ack_report_hooks, set_zbnet_hook)
  int (*ready)();                                 // once the table is up, before the loop; nonzero: stop
};

// Makes desc the running service's record without starting anything (tests hand
// messages and notifications to a service this way). desc must outlive its use.
void service_use(const service_desc_t *desc);
// The running service's record, or null.
const service_desc_t *service_running();

// service_use, the senders, the bus (queue text_queue, texts to on_bus_message), the
// task (on_task_message), the device table and ready, in this order. 0 when every step
// succeeded; 1 when the bus cannot be joined or ready refused (logged).
int service_start(const service_desc_t *desc);
// service_start, then the task loop on the calling thread until zonekeeper_task_stop.
// 0 after a stop; 1 when the service could not start.
int service_run(const service_desc_t *desc);

// Bus text callback (bus library thread): queues a copy as a type-17 task message.
void on_bus_message(const char *text);
// Task handler (task thread): a bus text logs "recv :\r\n%s" at level 4 and goes to the
// record's dispatch, a nonzero result logging "does`t dispose \r\n" at level 4; any
// other type goes to other_task_message.
void on_task_message(zonekeeper_task_msg_t *msg);
