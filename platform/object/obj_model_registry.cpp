// Model registry: the heads registered by the services, in one list.
#include "obj_model_registry.h"

#include <cstring>

namespace {

// Keeps the registered model heads in one circular list whose sentinel starts out linked to
// itself, the empty state; lookups and walks end when they come back to it.
obj_list_t model_list = {&model_list, &model_list};

}  // namespace

obj_list_t *obj_registry_list() { return &model_list; }

obj_model_head_t *obj_registry_find(const char *model) {
  if (model == nullptr) {
    return nullptr;
  }
  for (obj_list_t *it = model_list.next; it != &model_list; it = it->next) {
    obj_model_head_t *head = obj_head_of_link(it);
    // A head without a name is passed over, as strcmp needs text on both sides.
    if (head->name != nullptr && std::strcmp(head->name, model) == 0) {
      return head;
    }
  }
  return nullptr;
}

obj_model_head_t *obj_registry_first() {
  return obj_list_empty(&model_list) ? nullptr : obj_head_of_link(model_list.next);
}

obj_model_head_t *obj_registry_next(const obj_model_head_t *head) {
  if (head == nullptr || head->link.next == &model_list) {
    return nullptr;
  }
  return obj_head_of_link(head->link.next);
}

void obj_registry_clear() {
  while (!obj_list_empty(&model_list)) {
    // Taking the first link each time needs no saved next pointer.
    obj_list_del(model_list.next);
  }
}
