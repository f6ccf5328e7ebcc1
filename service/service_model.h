// Registration of a declared object model: the five row counts, an empty device list,
// the head linked at the front of the runtime's model list, then the model's stored
// devices handed to its store callback. Called from the register callback given to
// zonekeeper_init_device_table.
#pragma once

#include <cstdint>

#include "device_table.h"
#include "obj_model_decl.h"

struct service_model_counts_t {
  uint8_t property;
  uint8_t server;
  uint8_t notify;
  uint8_t request;
  uint8_t subscription;
};

// store null: nothing is loaded. Returns the number of stored devices handed over.
int service_register_model(obj_list_t *list, obj_model_head_t *head, const service_model_counts_t &counts,
                           zonekeeper_store_fn store);
