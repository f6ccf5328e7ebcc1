// Property conversion: applies JSON members to a device's private record and builds
// JSON from it, by the type codes of the model's property rows. A member is matched
// by the row's name or its alias. JSON comes from peers: every value is checked
// against its row (JSON type, range, text bound) and a member that does not fit is
// skipped and logged; rows whose field lies outside the private record are ignored.
#pragma once

#include <cjson/cJSON.h>

#include "obj_model_decl.h"

// out = current (ids and private record) plus each member of json naming a property.
// 0 when at least one member was applied, -1 when none was or an argument is null.
// current and out must be nodes of the same model; they may be the same node.
// report is not read.
int obj_model_get_chang_device_property(const device_node_t *current, const cJSON *json, void *report,
                                        device_node_t *out);

// Stores each member of json naming a property of model into node.
// 0 when at least one member was applied, -1 otherwise.
int obj_model_parse_device_property(const char *model, const cJSON *json, device_node_t *node);
// The same for a head the runtime already holds.
int obj_model_parse_property_of(const obj_model_head_t *head, const cJSON *json, device_node_t *node);

// Adds the node's report-flag properties under their names to *object, creating the
// object when *object is null. 0 on success, -1 on a null argument or no memory.
int obj_model_gen_device_info_playload(const obj_model_head_t *head, const device_node_t *node, cJSON **object);

// Adds every property of the node (report flag or not); used by the store.
int obj_model_gen_device_all_property(const obj_model_head_t *head, const device_node_t *node, cJSON *object);

// Row of head for a JSON member name (name or alias); null when none.
const obj_model_property_t *obj_model_find_property(const obj_model_head_t *head, const char *key);

// One member applied to node's private record; 0 when it fit the row.
int obj_model_apply_property(const obj_model_head_t *head, const obj_model_property_t *row, const cJSON *value,
                             device_node_t *node);

// The JSON value of one property of node; null when the row is unusable or no memory.
cJSON *obj_model_property_to_json(const obj_model_head_t *head, const obj_model_property_t *row,
                                  const device_node_t *node);
