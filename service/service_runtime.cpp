// The runtime's entry and the two steps every bus text takes into the service:
// the bus thread queues it, the task thread hands it to the service's dispatcher.
#include "service_runtime.h"

#include <atomic>
#include <cstring>

#include "iot_msgq.h"
#include "morbex_log.h"

namespace {

// Set before any thread can deliver a message; read by the bus and task threads.
std::atomic<const service_desc_t *> running{nullptr};

}  // namespace

void service_use(const service_desc_t *desc) { running.store(desc); }

const service_desc_t *service_running() { return running.load(); }

int service_start(const service_desc_t *desc) {
  service_use(desc);
  set_zbnet_hook(desc->zbnet);
  set_ack_report_hooks(desc->ack, desc->report);
  if (iot_msgq_init(desc->text_queue, on_bus_message) != 0) {
    morbex_print(1, "\n%s---%d--- cannot join the bus (HUB_BUS_URL): exiting", __func__, __LINE__);
    return 1;
  }
  zonekeeper_task_init(on_task_message, 1);
  zonekeeper_init_device_table(desc->register_models);
  return desc->ready != nullptr && desc->ready() != 0 ? 1 : 0;
}

int service_run(const service_desc_t *desc) {
  if (service_start(desc) != 0) {
    return 1;
  }
  return zonekeeper_task_main_loop(0);
}

void on_bus_message(const char *text) {
  if (text == nullptr) {
    return;
  }
  zonekeeper_task_send_msg(ZK_TASK_MSG_BUS, text, static_cast<int>(std::strlen(text)));
}

void on_task_message(zonekeeper_task_msg_t *msg) {
  const service_desc_t *desc = running.load();
  if (msg == nullptr || desc == nullptr) {
    return;
  }
  if (msg->type != ZK_TASK_MSG_BUS) {
    if (desc->other_task_message != nullptr) {
      desc->other_task_message(msg);
    }
    return;
  }
  morbex_print(4, "recv :\r\n%s", msg->text);
  if (desc->dispatch == nullptr || desc->dispatch(msg->text, msg->length) != 0) {
    morbex_print(4, "does`t dispose \r\n");
  }
}
