#include "paging.h"

#include <cstring>

#include "iot_json.h"
#include "morbex_log.h"

std::atomic<int32_t> schedule_index{0};
std::atomic<int32_t> routine_index{0};
std::atomic<int32_t> subdev_index{0};

namespace {

constexpr const char *METHOD_SCHEDULES = "getTsScheduleList";
constexpr const char *METHOD_ROUTINES = "getRoutineList";
constexpr const char *METHOD_SUBDEVS = "getSubdevData";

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

int printed_length(const cJSON *item) {
  char *text = cJSON_PrintUnformatted(item);
  const int n = text != nullptr ? static_cast<int>(std::strlen(text)) : -1;
  cJSON_free(text);
  return n;
}

// Keeps the elements of array from its front while the printed tree stays within
// max characters. Each element is printed once: the tree is measured without them,
// then each one adds its own length and a comma.
void keep_fitting(cJSON *tree, cJSON *array, int max) {
  cJSON held = {};  // the elements, detached while the rest is measured
  held.type = cJSON_Array;
  while (cJSON *item = cJSON_DetachItemFromArray(array, 0)) {
    cJSON_AddItemToArray(&held, item);
  }
  int used = printed_length(tree);
  int kept = 0;
  while (cJSON *item = cJSON_DetachItemFromArray(&held, 0)) {
    const int need = printed_length(item) + (kept > 0 ? 1 : 0);
    if (used < 0 || need <= 0 || used + need > max) {
      if (kept == 0) {
        morbex_print(1,
                     "\n%s---%d--- a getSubdevData device of %d characters does not fit a frame: window ends before it",
                     __func__, __LINE__, need);
      }
      cJSON_Delete(item);
      break;
    }
    used += need;
    ++kept;
    cJSON_AddItemToArray(array, item);
  }
  cJSON_Delete(held.child);  // what did not fit, as one chain
}

paging_action_t page_subdevs(cJSON *result, cJSON *tree, int32_t first) {
  cJSON *list = iot_json_get_object(result, "deviceList");
  int count = 0;
  if (!cJSON_IsArray(list) || iot_json_get_array_size(list, &count) != 0) {
    return PAGING_SEND_TEXT;
  }
  int total = 0;
  if (iot_json_get_int(result, "total", &total) != 0) {
    iot_json_add_int(result, "total", count);
    for (int i = (first < count ? first : count) - 1; i >= 0; --i) {
      iot_json_delete_index(list, i);
    }
  }
  keep_fitting(tree, list, PAGING_SUBDEV_TEXT_MAX);
  return PAGING_SEND_TREE;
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
  } else if (std::strcmp(method, METHOD_SUBDEVS) == 0) {
    slot = &subdev_index;
  } else {
    return;
  }
  int index = 0;
  if (iot_json_get_int(iot_json_get_object(tree, "data"), "index", &index) == 0) {
    slot->store(index);
  } else if (slot == &subdev_index) {
    // The device list is new to paging: a request without an index is one from a
    // cloud that does not page, and gets the first window whatever came before.
    slot->store(0);
  }
}

paging_action_t paging_trim_reply(cJSON *tree, const char *method, const paging_first_t &first) {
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
    keep_window(iot_json_get_object(result, "scheduleList"), first.schedule, PAGING_SCHEDULE_WINDOW);
    return PAGING_SEND_TREE;
  }
  if (std::strcmp(method, METHOD_ROUTINES) == 0) {
    cJSON *routines = iot_json_get_object(result, "routines");
    int count = 0;
    iot_json_get_array_size(routines, &count);
    iot_json_add_int(result, "total", count);
    if (count > PAGING_ROUTINE_WINDOW) {
      keep_window(routines, first.routine, PAGING_ROUTINE_WINDOW);
    }
    return PAGING_SEND_TREE;
  }
  if (std::strcmp(method, METHOD_SUBDEVS) == 0) {
    return page_subdevs(result, tree, first.subdev < 0 ? 0 : first.subdev);
  }
  return PAGING_SEND_TEXT;
}
