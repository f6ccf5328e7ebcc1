// Message records and the level-1 failure line.
#include "service_msg.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "morbex_log.h"
#include "obj_text.h"
#include "service_time.h"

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

void service_msg_stamp_local(service_msg_t *record) {
  record->timeMs = get_time_ms();
  std::snprintf(record->traceId, sizeof record->traceId, "%lld", static_cast<long long>(record->timeMs));
  if (p_gw_node != nullptr) {
    if (p_gw_node->head != nullptr) {
      service_copy_text(record->srcModel, p_gw_node->head->name);
    }
    service_copy_text(record->srcDeviceId, p_gw_node->subDeviceId);
  }
}
