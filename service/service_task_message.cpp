// Task message to the service's downstream dispatcher.
#include "morbex_log.h"
#include "service_receive.h"

// Takes bus texts from the task queue, logs them and passes them to the dispatcher, whose failure
// is only logged.
void on_task_message(zonekeeper_task_msg_t *msg) {
  if (msg == nullptr || msg->type != ZK_TASK_MSG_BUS) {
    return;
  }
  morbex_print(4, "recv :\r\n%s", msg->text);
  if (morbex_pro_downstream_dispatch_process(msg->text, msg->length) != 0) {
    morbex_print(4, "does`t dispose \r\n");
  }
}
