// Model lookup: finds a method's row in the registered models, keeps the busy state
// of server methods per device, and makes and releases blank nodes through the
// model's constructor and destructor.
#pragma once

#include "obj_model_decl.h"

// Rows of the named model; null when the model or the method is unknown.
const obj_model_server_t *obj_model_match_server(const char *model, const char *method);
const obj_model_request_t *obj_model_match_request(const char *model, const char *method);
const obj_model_notify_t *obj_model_match_notify(const char *model, const char *method);
const obj_model_subscription_t *obj_model_match_subscrption(const char *model, const char *method);

// The same over every model in list order; the owning model's name is written to
// model_out (at most size - 1 characters). model_out is left untouched when null is returned.
const obj_model_server_t *obj_model_match_server_trave(char *model_out, int size, const char *method);
const obj_model_request_t *obj_model_match_request_trave(char *model_out, int size, const char *method);
const obj_model_subscription_t *obj_model_match_subscrption_trave(char *model_out, int size, const char *method);

inline constexpr int OBJ_SERVICE_BUSY = 16;
inline constexpr int OBJ_SERVICE_FREE = 0;
// Busy marks kept at once; a mark beyond this is refused and logged.
inline constexpr int OBJ_BUSY_MAX = 64;

// Nonzero when method is free on node. scratch is not read.
int obj_model_sevice_is_busy_by_node(const device_node_t *node, const char *method, void *scratch);
// s = OBJ_SERVICE_BUSY marks the method busy for the device, OBJ_SERVICE_FREE frees it.
// 0 on success, -1 on a null argument or a full busy table.
int obj_model_set_sevice_busy_status(const char *model, const char *deviceId, const char *method, int s);
// Drops every busy mark (factory state).
void obj_model_clear_busy();

// A blank node of the model: empty ids, private record from the constructor (a zeroed
// record of the declared size when the model has none). Null for an unknown model or
// no memory. The caller releases it with obj_model_free_node.
device_node_t *obj_model_gen_node(const char *model);
void obj_model_free_node(device_node_t *node);  // accepts null

// Private record helpers for the runtime: a new record through the model's
// constructor, and its release through the destructor.
void *obj_model_new_priv(const obj_model_head_t *head);
// obj_model_gen_node for a head the runtime already holds.
device_node_t *obj_model_gen_node_of(obj_model_head_t *head);
void obj_model_free_priv(const obj_model_head_t *head, void *priv);
