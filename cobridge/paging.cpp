#include "paging.h"

#include <cstring>

#include "iot_json.h"

std::atomic<int32_t> schedule_index{0};
std::atomic<int32_t> routine_index{0};

namespace {

constexpr const char *METHOD_SCHEDULES = "getTsScheduleList";
constexpr const char *METHOD_ROUTINES = "getRoutineList";

// Deletes, from the last element down, every element outside first .. first + window - 1.
// 64-bit bounds: a first index near INT32_MAX must not wrap.
void keep_window(cJSON *array, int32_t first, int window) {
  int count = 0;
  if (iot_json_get_array_size(array, &count) != 0) {
    return;
  }
  const int64_t lo = first;
  const int64_t hi = lo + window - 1;
  for (int i = count - 1; i >= 0; --i) {
    if (i < lo || i > hi) {
      iot_json_delete_index(array, i);
    }
  }
}

}  // namespace

void sdio_msg_method_check(const cJSON *tree, const char *method) {
  if (method == nullptr) {
    return;
  }
  std::atomic<int32_t> *slot = nullptr;
  if (std::strcmp(method, METHOD_ROUTINES) == 0) {
    slot = &routine_index;
  } else if (std::strcmp(method, METHOD_SCHEDULES) == 0) {
    slot = &schedule_index;
  } else {
    return;
  }
  int index = 0;
  if (iot_json_get_int(iot_json_get_object(tree, "data"), "index", &index) == 0) {
    slot->store(index);
  }
}

paging_action_t paging_trim_reply(cJSON *tree, const char *method, int32_t schedule_first, int32_t routine_first) {
  if (method == nullptr) {
    return PAGING_SEND_TEXT;
  }
  cJSON *result = iot_json_get_object(tree, "result");
  if (std::strcmp(method, METHOD_SCHEDULES) == 0) {
    // An absent "total" reads as 0: the reply goes down as it came.
    int total = 0;
    iot_json_get_int(result, "total", &total);
    if (total <= PAGING_SCHEDULE_WINDOW) {
      return PAGING_SEND_TEXT;
    }
    // "total" only says whether to page; the walk covers the list as it is, so a
    // "total" beyond it neither indexes past it nor runs on for ever.
    keep_window(iot_json_get_object(result, "scheduleList"), schedule_first, PAGING_SCHEDULE_WINDOW);
    return PAGING_SEND_TREE;
  }
  if (std::strcmp(method, METHOD_ROUTINES) == 0) {
    cJSON *routines = iot_json_get_object(result, "routines");
    int count = 0;
    iot_json_get_array_size(routines, &count);
    iot_json_add_int(result, "total", count);
    if (count > PAGING_ROUTINE_WINDOW) {
      keep_window(routines, routine_first, PAGING_ROUTINE_WINDOW);
    }
    return PAGING_SEND_TREE;
  }
  return PAGING_SEND_TEXT;
}
