// Device records, the report timer and the offline walks.
#include "devices.h"

#include <cstdlib>
#include <cstring>

#include "device_table.h"
#include "obj_text.h"
#include "service_msg.h"
#include "service_notify.h"
#include "service_request.h"
#include "task_loop.h"
#include "zk_json.h"

namespace {

// Report-timer context: which device the tick counts for.
struct report_timer_ctx_t {
  // The device is held by copied names, not by pointer, so a tick after its deletion finds nothing
  // instead of using a freed node.
  char subDeviceId[OBJ_ID_LEN];
  char model[OBJ_ID_LEN];
};

// Wraps from 255 to 0, after which the sequence of seeds repeats; that is enough for spreading
// timers.
uint8_t seed_counter = 0;  // seeds rand() before each report timer's spread

}  // namespace

// Changes no record itself: the state travels in the payload to the device's notify handler. Any
// negative virtual_flag leaves "virtual" out.
void zk_notify_offline(const char *model, const char *subDeviceId, int virtual_flag) {
  zk_json_ptr payload(cJSON_CreateObject());
  if (payload == nullptr) {
    return;
  }
  if (virtual_flag >= 0) {
    cJSON_AddNumberToObject(payload.get(), "virtual", virtual_flag);
  }
  cJSON_AddStringToObject(payload.get(), "connectionStatus", "offline");
  morbex_exec_notify_callback(model, subDeviceId, "notifySubdevStatusChangeFormCloude", payload.get());
}

// The model test must come before the cast, because priv is untyped and the hub keeps a different
// record there. Both sub-device models share sensor_priv_t.
sensor_priv_t *zk_sensor_priv(const device_node_t *node) {
  if (node == nullptr || node->priv == nullptr || !zk_is_subdevice_model(node->head)) {
    return nullptr;
  }
  return static_cast<sensor_priv_t *>(node->priv);
}

hub_priv_t *zk_hub_priv(const device_node_t *node) {
  if (node == nullptr || node->priv == nullptr || node->head == nullptr ||
      std::strcmp(node->head->name, ZK_MODEL_HUB) != 0) {
    return nullptr;
  }
  return static_cast<hub_priv_t *>(node->priv);
}

bool zk_is_subdevice_model(const char *model) {
  return model != nullptr && (std::strcmp(model, ZK_MODEL_SENSOR) == 0 || std::strcmp(model, ZK_MODEL_THERMOSTAT) == 0);
}

bool zk_is_subdevice_model(const obj_model_head_t *head) {
  return head != nullptr && zk_is_subdevice_model(head->name);
}

int zk_subdevice_count() {
  int n = 0;
  for (const char *model : {ZK_MODEL_SENSOR, ZK_MODEL_THERMOSTAT}) {
    for (device_node_t *d = zonekeeper_get_first_node(model); d != nullptr; d = zonekeeper_get_next_node_by_node(d)) {
      ++n;
    }
  }
  return n;
}

int testreport_tick(int event, void *context) {
  auto *ctx = static_cast<report_timer_ctx_t *>(context);
  if (ctx == nullptr) {
    return 0;
  }
  // Any event other than expiry is taken as the end of the timer, so the context is freed here and
  // must not be used afterwards.
  if (event != ZK_TIMER_EXPIRED) {
    std::free(ctx);
    return 0;
  }
  if (sensor_priv_t *p = zk_sensor_priv(zonekeeper_find_device_safe(ctx->model, ctx->subDeviceId))) {
    // Both counters stop at their maximum instead of wrapping, so a sensor that is overdue stays
    // so until manage_subdevice_tick resets it.
    if (p->ticksSincePoll <= ZK_TICKS_SINCE_POLL_MAX - 1) {
      ++p->ticksSincePoll;
    }
    if (p->missedReports <= ZK_MISSED_REPORTS_MAX - 1) {
      ++p->missedReports;
    }
  }
  return 0;
}

int zk_add_report_timer(const device_node_t *node) {
  if (node == nullptr || node->head == nullptr) {
    return -1;
  }
  auto *ctx = static_cast<report_timer_ctx_t *>(std::calloc(1, sizeof(report_timer_ctx_t)));
  if (ctx == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_MEM_ALLOC);
    return -1;
  }
  obj_copy_text(ctx->subDeviceId, node->subDeviceId, OBJ_ID_LEN);
  obj_copy_text(ctx->model, node->head->name, OBJ_ID_LEN);
  ++seed_counter;
  std::srand(seed_counter);
  // The random part keeps sensors added together from ticking in step. The same delay serves as
  // first wait and as period, so the offset lasts.
  const int64_t delay = ZK_REPORT_TICK_MS + std::rand() % ZK_REPORT_TICK_SPREAD_MS;
  const service_timer_name_t name = service_timer_name(ctx->model, ctx->subDeviceId, "testreport");
  // A result of 0 means the timer was not added, so the context is still owned here and freed;
  // otherwise testreport_tick frees it.
  if (zonekeeper_task_add_timer(name.text, delay, delay, const_cast<device_node_t *>(node), testreport_tick, ctx) ==
      0) {
    service_log_fail(__func__, SERVICE_LOG_ADD_TIMER);
    std::free(ctx);
    return -1;
  }
  return 0;
}

// The name must be built from the same three parts as in zk_add_report_timer, or the timer is not
// found.
int zk_del_report_timer(const char *model, const char *subDeviceId) {
  const service_timer_name_t name = service_timer_name(model, subDeviceId, "testreport");
  return zonekeeper_task_del_timer(name.text);
}

void report_virtual_offline(obj_model_head_t *head, device_node_t *node, void * /*arg*/) {
  const sensor_priv_t *p = zk_sensor_priv(node);
  if (p != nullptr && p->isVirtual != 0) {
    zk_notify_offline(head->name, node->subDeviceId, ZK_NO_VIRTUAL);
  }
}

// The record is only read here; the 1 passed on is what tells the notify handler that the sensor
// is now virtual.
void mark_zigbee_sensors_virtual(obj_model_head_t *head, device_node_t *node, void * /*arg*/) {
  const sensor_priv_t *p = zk_sensor_priv(node);
  if (p != nullptr && std::strcmp(head->name, ZK_MODEL_SENSOR) == 0 && p->isVirtual == 0) {
    zk_notify_offline(head->name, node->subDeviceId, 1);
  }
}
