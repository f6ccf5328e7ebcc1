// Message records and the level-1 failure line.
#include "service_msg.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "device_table.h"
#include "morbex_log.h"
#include "obj_text.h"
#include "service_time.h"

device_node_t *p_gw_node = nullptr;

namespace {

// The hub device is held by its model and id: once a factory reset has freed the
// node, a new device of any model can take the same address. gw_seen is the value
// of p_gw_node the id was taken from.
const device_node_t *gw_seen = nullptr;
char gw_model[OBJ_ID_LEN];
char gw_id[OBJ_ID_LEN];

// Compares addresses only: p may point at freed memory and is not read.
bool is_table_node(const device_node_t *p) {
  for (obj_model_head_t *h = zonekeeper_get_first_model_head(); h != nullptr;
       h = zonekeeper_get_next_model_head_by_head(h)) {
    for (device_node_t *n = zonekeeper_get_first_node(h->name); n != nullptr; n = zonekeeper_get_next_node_by_node(n)) {
      if (n == p) {
        return true;
      }
    }
  }
  return false;
}

void remember_gw(const device_node_t *node) {
  gw_seen = node;
  obj_copy_text(gw_model, node->head->name, OBJ_ID_LEN);
  obj_copy_text(gw_id, node->subDeviceId, OBJ_ID_LEN);
}

}  // namespace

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
    gw_seen = nullptr;
    return nullptr;
  }
  if (p_gw_node != gw_seen) {  // newly set: take its id while it is a table node
    if (!is_table_node(p_gw_node)) {
      return nullptr;
    }
    remember_gw(p_gw_node);
    return p_gw_node;
  }
  // Set earlier: whatever now lives at that address, the hub is the node with its id.
  device_node_t *node = zonekeeper_find_device_safe(gw_model, gw_id);
  if (node != nullptr) {
    p_gw_node = node;
    gw_seen = node;
  }
  return node;
}

void service_msg_stamp_local(service_msg_t *record) {
  record->timeMs = get_time_ms();
  std::snprintf(record->traceId, sizeof record->traceId, "%lld", static_cast<long long>(record->timeMs));
  if (const device_node_t *gw = service_gw_node()) {
    service_copy_text(record->srcModel, gw->head->name);
    service_copy_text(record->srcDeviceId, gw->subDeviceId);
  }
}
