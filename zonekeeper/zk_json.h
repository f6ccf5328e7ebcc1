// Small JSON helpers of zonekeeper: reading members of peer messages with their type
// and bounds checked once, and owning trees. Every peer text is untrusted: a member
// of the wrong type reads as absent, and an id that does not fit a 40-byte field is
// refused rather than cut (a cut id would name another device).
#pragma once

#include <cjson/cJSON.h>

#include <memory>

#include "obj_model_decl.h"

struct zk_json_deleter {
  void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using zk_json_ptr = std::unique_ptr<cJSON, zk_json_deleter>;

// Member key of obj when it is a string; null otherwise (absent, other type, obj null).
inline const char *zk_json_string(const cJSON *obj, const char *key) {
  const cJSON *item = cJSON_IsObject(obj) ? cJSON_GetObjectItemCaseSensitive(obj, key) : nullptr;
  return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : nullptr;
}

// Member key of obj when it is an object (or an array for zk_json_array); null otherwise.
inline cJSON *zk_json_object(const cJSON *obj, const char *key) {
  cJSON *item = cJSON_IsObject(obj) ? cJSON_GetObjectItemCaseSensitive(obj, key) : nullptr;
  return cJSON_IsObject(item) ? item : nullptr;
}
inline cJSON *zk_json_array(const cJSON *obj, const char *key) {
  cJSON *item = cJSON_IsObject(obj) ? cJSON_GetObjectItemCaseSensitive(obj, key) : nullptr;
  return cJSON_IsArray(item) ? item : nullptr;
}
inline bool zk_json_has(const cJSON *obj, const char *key) {
  return cJSON_IsObject(obj) && cJSON_GetObjectItemCaseSensitive(obj, key) != nullptr;
}

// A text that fits a device id field: 1 to OBJ_ID_LEN - 1 characters.
inline bool zk_id_fits(const char *id) {
  if (id == nullptr || id[0] == '\0') {
    return false;
  }
  for (int i = 1; i < OBJ_ID_LEN; ++i) {
    if (id[i] == '\0') {
      return true;
    }
  }
  return false;
}

enum class zk_member : int { ok, absent, bad };

// An id member: ok (fits a device id field), absent, or bad (not a string, empty, too long).
inline zk_member zk_json_id(const cJSON *obj, const char *key, const char **out) {
  *out = nullptr;
  const cJSON *item = cJSON_IsObject(obj) ? cJSON_GetObjectItemCaseSensitive(obj, key) : nullptr;
  if (item == nullptr) {
    return zk_member::absent;
  }
  if (!cJSON_IsString(item) || !zk_id_fits(item->valuestring)) {
    return zk_member::bad;
  }
  *out = item->valuestring;
  return zk_member::ok;
}

// Number member as an int (saturated); false when absent or not a number.
inline bool zk_json_int(const cJSON *obj, const char *key, int *out) {
  const cJSON *item = cJSON_IsObject(obj) ? cJSON_GetObjectItemCaseSensitive(obj, key) : nullptr;
  if (!cJSON_IsNumber(item)) {
    return false;
  }
  const double v = item->valuedouble;
  *out = v >= 2147483647.0 ? 2147483647 : (v <= -2147483648.0 ? -2147483647 - 1 : static_cast<int>(v));
  return true;
}

// An optional id member (a Zigbee-side id): an empty text reads as absent.
inline zk_member zk_json_optional_id(const cJSON *obj, const char *key, const char **out) {
  const char *text = zk_json_string(obj, key);
  if (text != nullptr && text[0] == '\0') {
    *out = nullptr;
    return zk_member::absent;
  }
  return zk_json_id(obj, key, out);
}
