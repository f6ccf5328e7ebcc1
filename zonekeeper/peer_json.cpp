// What of a peer's JSON may reach a device.
#include "peer_json.h"

#include <array>
#include <bitset>
#include <cstring>

#include "devices.h"
#include "models.h"
#include "morbex_log.h"
#include "obj_model.h"
#include "obj_model_property.h"
#include "service_msg.h"
#include "zk_json.h"

namespace {

// Ranges a peer may set the sensors' numbers to. battery is a percentage and
// GW_RX_RSSI a signed dBm byte, as the record layout says; the flags are 0 or 1, the
// only values the handlers tell apart (chosen here). tempInF and humidity are clamped
// when stored, not refused. Any other integer row takes what its field holds, without
// the wrap or saturation the field would apply.
struct reading_range_t {
  const char *name;
  double lo;
  double hi;
};
constexpr std::array<reading_range_t, 5> reading_ranges = {{
    {"battery", 0, 100},
    {"GW_RX_RSSI", -128, 127},
    {"virtual", 0, 1},
    {"onlineStatus", 0, 1},
    {"using", 0, 1},
}};

// The readings a history record may hold, by property name.
constexpr std::array<const char *, 3> history_rows = {"tempInF", "humidity", "battery"};

bool named(const obj_model_property_t *row, const char *name) {
  return std::strncmp(row->name, name, OBJ_PROPERTY_NAME_LEN) == 0;
}

// Range of an integer row's field when no reading range names it; false for rows
// that hold no integer.
bool field_range(const obj_model_property_t *row, double *lo, double *hi) {
  const int bits = 8 * row->size;
  if (row->size != 1 && row->size != 2 && row->size != 4 && row->size != 8) {
    return false;
  }
  const double top = bits == 64 ? 0x1p64 : static_cast<double>(1ULL << bits);
  switch (row->type) {
    case OBJ_TYPE_UINT:
      *lo = 0;
      *hi = top - 1;
      return true;
    case OBJ_TYPE_INT:
    case OBJ_TYPE_INT32:
    case OBJ_TYPE_INT64:
    case OBJ_TYPE_UNIT:
      *lo = -top / 2;
      *hi = top / 2 - 1;
      return true;
    default:
      return false;
  }
}

bool number_range(const obj_model_property_t *row, double *lo, double *hi) {
  for (const reading_range_t &r : reading_ranges) {
    if (named(row, r.name)) {
      *lo = r.lo;
      *hi = r.hi;
      return true;
    }
  }
  return field_range(row, lo, hi);
}

bool history_row(const obj_model_property_t *row) {
  for (const char *name : history_rows) {
    if (named(row, name)) {
      return true;
    }
  }
  return false;
}

void clamp_readings(device_node_t *node) {
  if (sensor_priv_t *p = zk_sensor_priv(node)) {
    p->tempInF = zk_clamp_temp_f(p->tempInF);
    p->humidity = zk_clamp_humidity(p->humidity);
  }
}

bool member_fits(const obj_model_head_t *head, const obj_model_property_t *row, const cJSON *item, const char *func) {
  if (head == nullptr || row == nullptr || item == nullptr) {
    return false;
  }
  if (row->type == OBJ_TYPE_TEXT && cJSON_IsString(item) && row->size > 0 &&
      std::strlen(item->valuestring) > static_cast<size_t>(row->size - 1)) {
    if (func != nullptr) {
      morbex_print(1, "\n%s---%d--- property \"%.32s\" of %s: a text of %zu bytes does not fit its %u, skipped", func,
                   __LINE__, row->name, head->name, std::strlen(item->valuestring),
                   static_cast<unsigned>(row->size - 1));
    }
    return false;
  }
  double lo = 0;
  double hi = 0;
  if (cJSON_IsNumber(item) && zk_is_subdevice_model(head) && number_range(row, &lo, &hi) &&
      !(item->valuedouble >= lo && item->valuedouble <= hi)) {
    if (func != nullptr) {
      morbex_print(1, "\n%s---%d--- property \"%.32s\" of %s: %g is outside %g to %g, skipped", func, __LINE__,
                   row->name, head->name, item->valuedouble, lo, hi);
    }
    return false;
  }
  return true;
}

}  // namespace

double zk_clamp_temp_f(double t) { return t < ZK_TEMP_MIN_F ? ZK_TEMP_MIN_F : (t > ZK_TEMP_MAX_F ? ZK_TEMP_MAX_F : t); }

int zk_clamp_humidity(int h) {
  return h < ZK_HUMIDITY_MIN ? ZK_HUMIDITY_MIN : (h > ZK_HUMIDITY_MAX ? ZK_HUMIDITY_MAX : h);
}

int zk_apply_peer_json(const device_node_t *current, const cJSON *json, device_node_t *out) {
  if (current == nullptr || current->head == nullptr || !cJSON_IsObject(json)) {
    return obj_model_get_chang_device_property(current, json, nullptr, out);
  }
  const obj_model_head_t *head = current->head;
  bool unfit = false;
  for (const cJSON *item = json->child; item != nullptr; item = item->next) {
    const obj_model_property_t *row = obj_model_find_property(head, item->string);
    unfit = (row != nullptr && !member_fits(head, row, item, __func__)) || unfit;
  }
  if (!unfit) {
    return obj_model_get_chang_device_property(current, json, nullptr, out);
  }
  // Rare: the members that fit, as references to the peer's own items.
  zk_json_ptr fitting(cJSON_CreateObject());
  if (fitting == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_MEM_ALLOC);
    return -1;
  }
  for (cJSON *item = json->child; item != nullptr; item = item->next) {
    const obj_model_property_t *row = obj_model_find_property(head, item->string);
    if ((row == nullptr || member_fits(head, row, item, nullptr)) &&
        !cJSON_AddItemReferenceToObject(fitting.get(), item->string, item)) {
      service_log_fail(__func__, SERVICE_LOG_MEM_ALLOC);
      return -1;
    }
  }
  return obj_model_get_chang_device_property(current, fitting.get(), nullptr, out);
}

cJSON *zk_history_entry(const device_node_t *node, const cJSON *in) {
  if (node == nullptr || node->head == nullptr || !cJSON_IsObject(in)) {
    return nullptr;
  }
  const obj_model_head_t *head = node->head;
  zk_node_ptr scratch(obj_model_gen_node(head->name));
  zk_json_ptr entry(cJSON_CreateObject());
  if (scratch == nullptr || entry == nullptr) {
    return nullptr;
  }
  std::bitset<256> taken;  // rows already in the entry (a model has at most 255)
  for (const cJSON *item = in->child; item != nullptr; item = item->next) {
    const obj_model_property_t *row = obj_model_find_property(head, item->string);
    if (row == nullptr || !history_row(row)) {
      morbex_print(1, "\n%s---%d--- history member \"%.32s\" is no reading of %s, dropped", __func__, __LINE__,
                   item->string != nullptr ? item->string : "", head->name);
      continue;
    }
    const auto index = static_cast<size_t>(row - head->property);
    if (taken.test(index) || !member_fits(head, row, item, __func__) ||
        obj_model_apply_property(head, row, item, scratch.get()) != 0) {
      morbex_print(1, "\n%s---%d--- history member \"%.32s\" of %s unusable, dropped", __func__, __LINE__, item->string,
                   head->name);
      continue;
    }
    clamp_readings(scratch.get());
    cJSON *value = obj_model_property_to_json(head, row, scratch.get());
    if (value == nullptr) {
      return nullptr;
    }
    taken.set(index);
    cJSON_AddItemToObject(entry.get(), item->string, value);
  }
  return taken.any() ? entry.release() : nullptr;
}
