// Bus message into the service task.
#include "service_receive.h"

#include <cstring>

void on_bus_message(const char *text) {
  if (text == nullptr) {
    return;
  }
  zonekeeper_task_send_msg(ZK_TASK_MSG_BUS, text, static_cast<int>(std::strlen(text)));
}
