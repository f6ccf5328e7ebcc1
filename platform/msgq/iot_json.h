// JSON helpers of the bus library: small, null-safe accessors over cJSON trees,
// used by the bridge to read and trim the texts it carries.
// Every helper accepts a null tree or key and then fails (-1 or null); none of them
// allocates except iot_json_parse and iot_json_add_int. Trees are the caller's:
// iot_json_parse hands one out, iot_json_clear releases it.
#pragma once

#include <cjson/cJSON.h>

// Parse a NUL-terminated text. Returns the tree, or null when the text is null or
// is not JSON.
cJSON *iot_json_parse(const char *text);

// Release a tree from iot_json_parse (or any root cJSON tree). Null is ignored.
void iot_json_clear(cJSON *tree);

// Copy the string member `key` of `obj` into buf (size bytes, NUL included), cut to
// size - 1 characters. 0 when it exists and is a string; -1 otherwise (absent, not a
// string), and buf then holds "" when size > 0.
int iot_json_get_string(const cJSON *obj, const char *key, char *buf, int size);

// Copy the number member `key` of `obj` into *value (saturated to int range).
// 0 when it exists and is a number; -1 otherwise, *value untouched.
int iot_json_get_int(const cJSON *obj, const char *key, int *value);

// The member `key` of `obj` (object, array or any other kind), or null.
// Owned by the tree.
cJSON *iot_json_get_object(const cJSON *obj, const char *key);

// Element count of an array: 0 and *count set when `array` is an array, else -1.
int iot_json_get_array_size(const cJSON *array, int *count);

// Set the number member `key` of `obj` to value, replacing a member of that name
// if there is one (a key never appears twice). 0, or -1 on null input / no memory.
int iot_json_add_int(cJSON *obj, const char *key, int value);

// Delete element `index` of an array. 0, or -1 when not an array or out of range.
int iot_json_delete_index(cJSON *array, int index);

// Delete the member `key` of an object. 0, or -1 when there is no such member.
int iot_json_delete_key(cJSON *obj, const char *key);
