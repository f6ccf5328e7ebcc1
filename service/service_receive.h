// Receive path of a bus service: the bus callback only queues the text into the
// service task; the task handler logs it and runs the service's downstream dispatcher
// on the task thread.
// The two callbacks live in separate translation units of the static library, so a
// service may bring its own task handler (imgkeeper dispatches with
// morbex_pro_simple_dispatch_process) and still use on_bus_message.
#pragma once

#include "zonekeeper_task.h"

// Bus text callback (bus library thread): queues a copy as a type-17 task message.
void on_bus_message(const char *text);

// Task handler (task thread): logs "recv :\r\n%s" at level 4 and calls
// morbex_pro_downstream_dispatch_process; a nonzero result logs "does`t dispose \r\n"
// at level 4. Messages of another type are ignored.
void on_task_message(zonekeeper_task_msg_t *msg);

// Defined by the service that uses on_task_message: parses one bus message and hands
// it to its dispatchers. Result code; nonzero = not disposed.
int morbex_pro_downstream_dispatch_process(const char *text, int length);
