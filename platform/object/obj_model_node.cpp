// Blank nodes and private records through each model's constructor and destructor.
#include <cstdlib>

#include "morbex_log.h"
#include "obj_model.h"
#include "obj_model_registry.h"

// Builds a node in two allocations, first the zeroed node and then its private record, and
// releases them in the reverse order. The record's release picks the destructor or free through
// the head, so a node must keep the head it was made with.
void *obj_model_new_priv(const obj_model_head_t *head) {
  if (head == nullptr) {
    return nullptr;
  }
  const obj_model_ops_t *ops = obj_model_ops(head);
  if (ops->constructor != nullptr) {
    return ops->constructor();
  }
  // calloc(0) may give null; a model without a record still gets a valid pointer.
  return std::calloc(1, head->priv_size > 0 ? head->priv_size : 1);
}

void obj_model_free_priv(const obj_model_head_t *head, void *priv) {
  if (priv == nullptr) {
    return;
  }
  const obj_model_ops_t *ops = head != nullptr ? obj_model_ops(head) : nullptr;
  if (ops != nullptr && ops->destructor != nullptr) {
    ops->destructor(priv);
  } else {
    // A model with a constructor but no destructor ends here, so that constructor must return
    // memory from the malloc family.
    std::free(priv);
  }
}

device_node_t *obj_model_gen_node(const char *model) { return obj_model_gen_node_of(obj_registry_find(model)); }

device_node_t *obj_model_gen_node_of(obj_model_head_t *head) {
  if (head == nullptr) {
    return nullptr;
  }
  auto *node = static_cast<device_node_t *>(std::calloc(1, sizeof(device_node_t)));
  if (node == nullptr) {
    morbex_print(1, "\n%s---%d--- %s", __func__, __LINE__, "mem alloc fail");
    return nullptr;
  }
  node->priv = obj_model_new_priv(head);
  if (node->priv == nullptr) {
    std::free(node);
    morbex_print(1, "\n%s---%d--- %s", __func__, __LINE__, "mem alloc fail");
    return nullptr;
  }
  node->head = head;
  // Linked to itself, the node is in no list and obj_list_del on it changes nothing.
  obj_list_init(&node->link);
  return node;
}

void obj_model_free_node(device_node_t *node) {
  if (node == nullptr) {
    return;
  }
  // The node is not unlinked here, so one still in a device list must be taken off first.
  obj_model_free_priv(node->head, node->priv);
  std::free(node);
}
