// Bus message to service task to dispatcher.
#include "service_receive.h"

#include <atomic>
#include <cstring>

#include "morbex_log.h"

namespace {

std::atomic<service_dispatch_fn> dispatcher{nullptr};

}  // namespace

void service_set_dispatch(service_dispatch_fn dispatch) { dispatcher.store(dispatch); }

void on_bus_message(const char *text) {
  if (text == nullptr) {
    return;
  }
  zonekeeper_task_send_msg(ZK_TASK_MSG_BUS, text, static_cast<int>(std::strlen(text)));
}

void on_task_message(zonekeeper_task_msg_t *msg) {
  if (msg == nullptr || msg->type != ZK_TASK_MSG_BUS) {
    return;
  }
  morbex_print(4, "recv :\r\n%s", msg->text);
  const service_dispatch_fn dispatch = dispatcher.load();
  const int ret = dispatch != nullptr ? dispatch(msg->text, msg->length) : -1;
  if (ret != 0) {
    morbex_print(4, "does`t dispose \r\n");
  }
}
