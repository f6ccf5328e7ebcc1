/*
 * Wraps cJSON lookups and edits in argument checks and plain result codes. No state is held here;
 * the caller's tree carries everything, and pointers got from it last only as long as the item
 * they point to.
 */
#include "iot_json.h"

#include <climits>
#include <cstring>

cJSON *iot_json_parse(const char *text) {
  if (!text) {
    return nullptr;
  }
  return cJSON_Parse(text);
}

void iot_json_clear(cJSON *tree) {
  if (tree) {
    cJSON_Delete(tree);
  }
}

int iot_json_get_string(const cJSON *obj, const char *key, char *buf, int size) {
  if (!buf || size <= 0) {
    return -1;
  }
  buf[0] = '\0';
  if (!obj || !key) {
    return -1;
  }
  // cJSON_GetObjectItem ignores letter case, so key "method" also finds a member "Method".
  const cJSON *item = cJSON_GetObjectItem(obj, key);
  if (!cJSON_IsString(item) || !item->valuestring) {
    return -1;
  }
  // A longer text is cut: the member exists, and the bridge forwards by it (a message
  // whose method is longer than its buffer still has a method).
  size_t len = strnlen(item->valuestring, static_cast<size_t>(size - 1));
  // The cut counts bytes: with size 4, "abcdef" leaves "abc" and the NUL.
  std::memcpy(buf, item->valuestring, len);
  buf[len] = '\0';
  return 0;
}

int iot_json_get_int(const cJSON *obj, const char *key, int *value) {
  if (!obj || !key || !value) {
    return -1;
  }
  const cJSON *item = cJSON_GetObjectItem(obj, key);
  if (!cJSON_IsNumber(item)) {
    return -1;
  }
  double d = item->valuedouble;
  // Converting a double outside int's range is undefined, so both ends are settled before the
  // cast: 3e9 gives INT_MAX. The cast drops the fraction, 2.9 giving 2.
  if (d >= static_cast<double>(INT_MAX)) {
    *value = INT_MAX;
  } else if (d <= static_cast<double>(INT_MIN)) {
    *value = INT_MIN;
  } else {
    *value = static_cast<int>(d);
  }
  return 0;
}

cJSON *iot_json_get_object(const cJSON *obj, const char *key) {
  if (!obj || !key) {
    return nullptr;
  }
  return cJSON_GetObjectItem(obj, key);
}

int iot_json_get_array_size(const cJSON *array, int *count) {
  if (!cJSON_IsArray(array) || !count) {
    return -1;
  }
  *count = cJSON_GetArraySize(array);
  return 0;
}

int iot_json_add_int(cJSON *obj, const char *key, int value) {
  if (!cJSON_IsObject(obj) || !key) {
    return -1;
  }
  cJSON *item = cJSON_CreateNumber(value);
  if (!item) {
    return -1;
  }
  bool ok =
      cJSON_GetObjectItem(obj, key) ? cJSON_ReplaceItemInObject(obj, key, item) : cJSON_AddItemToObject(obj, key, item);
  // Once added, the item belongs to obj and is freed with it; after a failure it is still owned
  // here.
  if (!ok) {
    cJSON_Delete(item);
    return -1;
  }
  return 0;
}

int iot_json_delete_index(cJSON *array, int index) {
  if (!cJSON_IsArray(array) || index < 0 || index >= cJSON_GetArraySize(array)) {
    return -1;
  }
  cJSON_DeleteItemFromArray(array, index);
  return 0;
}

int iot_json_delete_key(cJSON *obj, const char *key) {
  // cJSON_DeleteItemFromObject returns nothing, so this lookup is what reports a missing member.
  if (!cJSON_IsObject(obj) || !key || !cJSON_GetObjectItem(obj, key)) {
    return -1;
  }
  cJSON_DeleteItemFromObject(obj, key);
  return 0;
}
