// Busy marks of server methods, keyed by (model, subDeviceId, method).
#include <array>
#include <cstring>

#include "morbex_log.h"
#include "obj_model.h"
#include "obj_text.h"

namespace {

// Keeps a fixed table of marks in which a used slot means the method is busy and no matching slot
// means it is free. Setting and querying share one lookup over the used slots, so freeing only
// clears the slot's flag and the old texts stay until the slot is taken again.
struct busy_mark_t {
  bool used;
  char model[OBJ_ID_LEN];
  char deviceId[OBJ_ID_LEN];
  char method[OBJ_ID_LEN];
};

std::array<busy_mark_t, OBJ_BUSY_MAX> marks{};

busy_mark_t *find_mark(const char *model, const char *deviceId, const char *method) {
  for (busy_mark_t &m : marks) {
    if (m.used && std::strncmp(m.model, model, OBJ_ID_LEN) == 0 &&
        std::strncmp(m.deviceId, deviceId, OBJ_ID_LEN) == 0 && std::strncmp(m.method, method, OBJ_ID_LEN) == 0) {
      return &m;
    }
  }
  return nullptr;
}

}  // namespace

// A null node, head or method counts as free: the result is 1 for free and 0 for busy.
int obj_model_sevice_is_busy_by_node(const device_node_t *node, const char *method, void * /*scratch*/) {
  if (node == nullptr || node->head == nullptr || method == nullptr) {
    return 1;
  }
  return find_mark(node->head->name, node->subDeviceId, method) == nullptr ? 1 : 0;
}

int obj_model_set_sevice_busy_status(const char *model, const char *deviceId, const char *method, int s) {
  if (model == nullptr || deviceId == nullptr || method == nullptr) {
    return -1;
  }
  busy_mark_t *mark = find_mark(model, deviceId, method);
  // Any value other than OBJ_SERVICE_BUSY frees, and freeing a method that has no mark succeeds.
  if (s != OBJ_SERVICE_BUSY) {
    if (mark != nullptr) {
      mark->used = false;
    }
    return 0;
  }
  // Marking twice takes one slot, so a single free releases the method.
  if (mark != nullptr) {
    return 0;
  }
  for (busy_mark_t &m : marks) {
    if (!m.used) {
      m.used = true;
      obj_copy_text(m.model, model, OBJ_ID_LEN);
      obj_copy_text(m.deviceId, deviceId, OBJ_ID_LEN);
      obj_copy_text(m.method, method, OBJ_ID_LEN);
      return 0;
    }
  }
  morbex_print(1, "\n%s---%d--- busy table full, %s/%s/%s stays free", __func__, __LINE__, model, deviceId, method);
  return -1;
}

void obj_model_clear_busy() { marks.fill(busy_mark_t{}); }
