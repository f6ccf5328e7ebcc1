// Device table: the registered object models, each with the list of its devices.
// Nodes are copied into the table and overwritten in place by subDeviceId, so a
// pointer to a table node stays valid until that device is deleted or the table is
// erased. Used from the task thread (or from threads the caller keeps apart from it).
#pragma once

#include "obj_model_decl.h"

// register(list): links each model head into list (obj_list_add), normally through
// service registration, which also loads the model's stored devices.
using zonekeeper_register_fn = void (*)(obj_list_t *list);
// Store callback of zonekeeper_uci_load_device and signature of zonekeeper_add_device.
using zonekeeper_store_fn = int (*)(const char *model, device_node_t *node);
// One call per device of zonekeeper_traverse_device. It may delete the node it is
// given (and no other).
using zonekeeper_traverse_fn = void (*)(obj_model_head_t *head, device_node_t *node, void *arg);

// Builds the model list through register; 0 on success.
int zonekeeper_init_device_table(zonekeeper_register_fn reg);

// Copies node (ids and private record) into the model's list, or over the device with
// the same subDeviceId. 0 on success, -1 for an unknown model, an empty id or no memory.
// node is only read: a service's constant default device goes in as it is.
int zonekeeper_add_device(const char *model, const device_node_t *node);
// The same with the store callback's signature, so it can be given to
// zonekeeper_uci_load_device as it stands.
inline int zonekeeper_add_device(const char *model, device_node_t *node) {
  return zonekeeper_add_device(model, static_cast<const device_node_t *>(node));
}
// Removes and frees the device. 0 when it was there, -1 otherwise.
int zonekeeper_del_device(const char *model, const char *deviceId);

// Lookups; null when absent. An empty another_subDeviceId matches no device.
device_node_t *zonekeeper_find_device_safe(const char *model, const char *deviceId);
device_node_t *zonekeeper_find_device_safe_another_subDeviceId(const char *model, const char *id);
device_node_t *zonekeeper_find_device_least_parameters(const char *deviceId);  // all models
obj_model_head_t *zonekeeper_get_obj_head_by_model(const char *model);

// Walks in list order (models: last registered first; devices: first added first).
device_node_t *zonekeeper_get_first_node(const char *model);
device_node_t *zonekeeper_get_next_node_by_node(device_node_t *node);
obj_model_head_t *zonekeeper_get_first_model_head();
obj_model_head_t *zonekeeper_get_next_model_head_by_head(obj_model_head_t *head);
void zonekeeper_traverse_device(zonekeeper_traverse_fn cb, void *arg);

// Factory state of the table: every device of every model is removed and freed, and
// the store is erased. Models stay registered. Pointers to nodes become invalid.
void zonekeeper_factory();

// Forgets every model and device (the store is untouched): lets a process, or a test,
// register its models again.
void zonekeeper_deinit_device_table();
