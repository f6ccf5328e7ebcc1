// Object-model declarations: the constant tables a service declares for each kind of
// device, and the device node the runtime keeps for each device of a model.
// The runtime reads the tables to find a method's handler, to convert JSON members to
// and from a device's private record, and to make and release private records.
// Services declare heads and rows as static data; the runtime writes only the five
// counts (through registration) and the two list links.
#pragma once

#include <cstddef>
#include <cstdint>

// Intrusive doubly linked list, circular with a sentinel head.
struct obj_list_t {
  obj_list_t *next;
  obj_list_t *prev;
};

inline void obj_list_init(obj_list_t *list) { list->next = list->prev = list; }
inline bool obj_list_empty(const obj_list_t *list) { return list->next == list; }

// Links item right after list (at the front).
inline void obj_list_add(obj_list_t *item, obj_list_t *list) {
  item->next = list->next;
  item->prev = list;
  list->next->prev = item;
  list->next = item;
}

// Links item right before list (at the back).
inline void obj_list_add_tail(obj_list_t *item, obj_list_t *list) { obj_list_add(item, list->prev); }

inline void obj_list_del(obj_list_t *item) {
  item->prev->next = item->next;
  item->next->prev = item->prev;
  item->next = item->prev = item;
}

inline constexpr int OBJ_ID_LEN = 40;  // subDeviceId, another_subDeviceId, row names
inline constexpr int OBJ_PROPERTY_NAME_LEN = 32;

// Property type codes.
inline constexpr uint16_t OBJ_TYPE_UINT = 0x20;    // integer field of 1, 2, 4 or 8 bytes
inline constexpr uint16_t OBJ_TYPE_INT = 0x21;     // signed integer field of 1, 2, 4 or 8 bytes
inline constexpr uint16_t OBJ_TYPE_INT32 = 0x23;   // 32-bit integer
inline constexpr uint16_t OBJ_TYPE_INT64 = 0x27;   // 64-bit integer
inline constexpr uint16_t OBJ_TYPE_DOUBLE = 0x3a;  // IEEE double
inline constexpr uint16_t OBJ_TYPE_TEXT = 0x44;    // zero-terminated text, at most size - 1 characters
inline constexpr uint16_t OBJ_TYPE_UNIT = 0x42;    // 4-byte temperature-unit field

struct obj_model_head_t;

// One device. Nodes in the device table belong to the runtime; nodes made by
// obj_model_gen_node belong to the caller until obj_model_free_node.
struct device_node_t {
  obj_list_t link;  // in the model's device list (table nodes only)
  char subDeviceId[OBJ_ID_LEN];
  char another_subDeviceId[OBJ_ID_LEN];
  void *priv;  // private record, head->priv_size bytes
  obj_model_head_t *head;
};

// Handlers of server, request and subscription rows: (node, event, record) -> result
// code. The record is the service's own message record (the runtime never reads it).
using obj_model_handler_fn = int (*)(device_node_t *node, int event, void *record);
// Handlers of notify rows: (node, record) -> result code.
using obj_model_notify_fn = int (*)(device_node_t *node, void *record);

struct obj_model_property_t {
  char name[OBJ_PROPERTY_NAME_LEN];
  const char *alias;  // second key accepted when JSON is applied; null when none
  uint16_t type;      // OBJ_TYPE_*
  uint16_t report;    // 1 = part of device-info payloads
  uint16_t offset;    // place in the private record
  uint16_t size;
};

struct obj_model_server_t {
  char name[OBJ_ID_LEN];
  obj_model_handler_fn handler;
  uint32_t timeout;  // seconds; 0 = none
  uint32_t ack;      // acknowledge flag
};

struct obj_model_notify_t {
  char name[OBJ_ID_LEN];
  obj_model_notify_fn handler;
};

struct obj_model_request_t {
  char name[OBJ_ID_LEN];
  obj_model_handler_fn handler;
  uint32_t timeout;  // seconds; 0 = none
};

struct obj_model_subscription_t {
  char name[OBJ_ID_LEN];
  obj_model_handler_fn handler;
};

// Makes a zeroed private record of the model's size with its initial values; frees one
// (accepts null).
struct obj_model_ops_t {
  void *(*constructor)();
  void (*destructor)(void *priv);
};

struct obj_model_head_t {
  obj_list_t devices;  // the model's device nodes; emptied at registration
  uint16_t priv_size;
  uint8_t property_count;  // the five counts are set by registration
  uint8_t server_count;
  uint8_t notify_count;
  uint8_t request_count;
  uint8_t subscription_count;
  const char *name;  // model name, key of every lookup
  const obj_model_property_t *property;
  const obj_model_server_t *server;
  const obj_model_notify_t *notify;
  const obj_model_request_t *request;
  const obj_model_subscription_t *subscription;
  int (*hook_a)();             // optional; unused by the runtime
  int (*hook_b)();             // unused by the runtime
  const obj_model_ops_t *ops;  // null: the pair below
  obj_list_t link;             // in the runtime's model list
  obj_model_ops_t ops_pair;
};

// The constructor and destructor the runtime uses for a head.
inline const obj_model_ops_t *obj_model_ops(const obj_model_head_t *head) {
  return head->ops != nullptr ? head->ops : &head->ops_pair;
}

inline device_node_t *obj_node_of_link(obj_list_t *item) {
  return reinterpret_cast<device_node_t *>(reinterpret_cast<char *>(item) - offsetof(device_node_t, link));
}

inline obj_model_head_t *obj_head_of_link(obj_list_t *item) {
  return reinterpret_cast<obj_model_head_t *>(reinterpret_cast<char *>(item) - offsetof(obj_model_head_t, link));
}
