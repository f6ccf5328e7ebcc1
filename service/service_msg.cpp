// Message records and the level-1 failure line.
#include "service_msg.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "morbex_log.h"
#include "obj_text.h"
#include "service_time.h"
#include "zonekeeper_device.h"

device_node_t *p_gw_node = nullptr;

void service_log_fail(const char *func, const char *message, int line) {
  morbex_print(1, "\n%s---%d--- %s", func, line, message);
}

void service_copy_text(char (&dst)[SERVICE_TEXT_LEN], const char *src) { obj_copy_text(dst, src, SERVICE_TEXT_LEN); }

service_msg_t *service_msg_new() { return static_cast<service_msg_t *>(std::calloc(1, sizeof(service_msg_t))); }

void service_msg_free(service_msg_t *record) {
  if (record == nullptr) {
    return;
  }
  cJSON_Delete(record->data);
  std::free(record);
}

device_node_t *service_gw_node() {
  if (p_gw_node == nullptr) {
    return nullptr;
  }
  // Compared by address only: after a factory reset p_gw_node may point at freed memory.
  for (obj_model_head_t *h = zonekeeper_get_first_model_head(); h != nullptr;
       h = zonekeeper_get_next_model_head_by_head(h)) {
    for (device_node_t *n = zonekeeper_get_first_node(h->name); n != nullptr; n = zonekeeper_get_next_node_by_node(n)) {
      if (n == p_gw_node) {
        return n;
      }
    }
  }
  return nullptr;
}

void service_msg_stamp_local(service_msg_t *record) {
  record->timeMs = get_time_ms();
  std::snprintf(record->traceId, sizeof record->traceId, "%lld", static_cast<long long>(record->timeMs));
  if (const device_node_t *gw = service_gw_node()) {
    service_copy_text(record->srcModel, gw->head->name);
    service_copy_text(record->srcDeviceId, gw->subDeviceId);
  }
}
