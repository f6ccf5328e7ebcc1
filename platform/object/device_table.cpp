// Device table: per model, a list of nodes owned by the runtime.
#include "device_table.h"

#include <cstdlib>
#include <cstring>

#include "device_table_internal.h"
#include "morbex_log.h"
#include "obj_model.h"
#include "obj_model_registry.h"
#include "obj_text.h"

namespace {

bool same_id(const char *a, const char *b) { return std::strncmp(a, b, OBJ_ID_LEN) == 0; }

void free_table_node(device_node_t *node) {
  obj_model_free_priv(node->head, node->priv);
  std::free(node);
}

}  // namespace

int zonekeeper_init_device_table(zonekeeper_register_fn reg) {
  if (reg == nullptr) {
    morbex_print(1, "\n%s---%d--- %s", __func__, __LINE__, "null param");
    return -1;
  }
  reg(obj_registry_list());
  return 0;
}

obj_model_head_t *zonekeeper_get_obj_head_by_model(const char *model) { return obj_registry_find(model); }

device_node_t *zonekeeper_find_device_safe(const char *model, const char *deviceId) {
  obj_model_head_t *head = zonekeeper_get_obj_head_by_model(model);
  if (head == nullptr || deviceId == nullptr) {
    return nullptr;
  }
  for (obj_list_t *it = head->devices.next; it != &head->devices; it = it->next) {
    device_node_t *node = obj_node_of_link(it);
    if (same_id(node->subDeviceId, deviceId)) {
      return node;
    }
  }
  return nullptr;
}

device_node_t *zonekeeper_find_device_safe_another_subDeviceId(const char *model, const char *id) {
  obj_model_head_t *head = zonekeeper_get_obj_head_by_model(model);
  // Many devices have no id on the Zigbee side: an empty id names none of them.
  if (head == nullptr || id == nullptr || id[0] == '\0') {
    return nullptr;
  }
  for (obj_list_t *it = head->devices.next; it != &head->devices; it = it->next) {
    device_node_t *node = obj_node_of_link(it);
    if (same_id(node->another_subDeviceId, id)) {
      return node;
    }
  }
  return nullptr;
}

device_node_t *zonekeeper_find_device_least_parameters(const char *deviceId) {
  for (obj_model_head_t *head = zonekeeper_get_first_model_head(); head != nullptr;
       head = zonekeeper_get_next_model_head_by_head(head)) {
    if (device_node_t *node = zonekeeper_find_device_safe(head->name, deviceId)) {
      return node;
    }
  }
  return nullptr;
}

int zonekeeper_add_device(const char *model, const device_node_t *node) {
  obj_model_head_t *head = zonekeeper_get_obj_head_by_model(model);
  if (head == nullptr || node == nullptr || node->subDeviceId[0] == '\0') {
    morbex_print(1, "\n%s---%d--- %s", __func__, __LINE__, "null param");
    return -1;
  }
  device_node_t *dst = zonekeeper_find_device_safe(model, node->subDeviceId);
  if (dst == node) {
    return 0;  // already the table's own node, changed in place by the caller
  }
  if (dst == nullptr) {
    dst = static_cast<device_node_t *>(std::calloc(1, sizeof(device_node_t)));
    void *priv = dst != nullptr ? obj_model_new_priv(head) : nullptr;
    if (priv == nullptr) {
      std::free(dst);
      morbex_print(1, "\n%s---%d--- %s", __func__, __LINE__, "mem alloc fail");
      return -1;
    }
    dst->priv = priv;
    dst->head = head;
    obj_list_add_tail(&dst->link, &head->devices);
  }
  obj_copy_text(dst->subDeviceId, node->subDeviceId, OBJ_ID_LEN);
  obj_copy_text(dst->another_subDeviceId, node->another_subDeviceId, OBJ_ID_LEN);
  if (node->priv != nullptr && node->priv != dst->priv) {
    std::memcpy(dst->priv, node->priv, head->priv_size);
  }
  return 0;
}

int zonekeeper_del_device(const char *model, const char *deviceId) {
  device_node_t *node = zonekeeper_find_device_safe(model, deviceId);
  if (node == nullptr) {
    return -1;
  }
  obj_list_del(&node->link);
  free_table_node(node);
  return 0;
}

device_node_t *zonekeeper_get_first_node(const char *model) {
  obj_model_head_t *head = zonekeeper_get_obj_head_by_model(model);
  if (head == nullptr || obj_list_empty(&head->devices)) {
    return nullptr;
  }
  return obj_node_of_link(head->devices.next);
}

device_node_t *zonekeeper_get_next_node_by_node(device_node_t *node) {
  if (node == nullptr || node->head == nullptr || node->link.next == &node->head->devices) {
    return nullptr;
  }
  return obj_node_of_link(node->link.next);
}

obj_model_head_t *zonekeeper_get_first_model_head() { return obj_registry_first(); }

obj_model_head_t *zonekeeper_get_next_model_head_by_head(obj_model_head_t *head) { return obj_registry_next(head); }

void zonekeeper_traverse_device(zonekeeper_traverse_fn cb, void *arg) {
  if (cb == nullptr) {
    return;
  }
  for (obj_model_head_t *head = obj_registry_first(); head != nullptr; head = obj_registry_next(head)) {
    // The next node is fetched first: the callback may delete the node it is given.
    for (obj_list_t *it = head->devices.next, *next = it->next; it != &head->devices; it = next, next = it->next) {
      cb(head, obj_node_of_link(it), arg);
    }
  }
}

void zk_table_erase() {
  for (obj_model_head_t *head = obj_registry_first(); head != nullptr; head = obj_registry_next(head)) {
    while (!obj_list_empty(&head->devices)) {
      device_node_t *node = obj_node_of_link(head->devices.next);
      obj_list_del(&node->link);
      free_table_node(node);
    }
  }
}
