// Receive path of a bus service: the bus callback only queues the text into the
// service task; the task handler logs it and runs the service's dispatcher on the
// task thread.
#pragma once

#include "zonekeeper_task.h"

// The service's dispatcher: (text, length) -> result code; nonzero = not disposed.
using service_dispatch_fn = int (*)(const char *text, int length);

// Sets the dispatcher that on_task_message calls (before the task loop runs).
void service_set_dispatch(service_dispatch_fn dispatch);

// Bus text callback (bus library thread): queues a copy as a type-17 task message.
void on_bus_message(const char *text);

// Task handler (task thread): logs "recv :\r\n%s" at level 4 and dispatches; a
// nonzero result logs "does`t dispose \r\n" at level 4.
void on_task_message(zonekeeper_task_msg_t *msg);
