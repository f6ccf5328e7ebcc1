// The update manager's object model "hub_ds_ota": its property, server, notify and
// subscription tables, the default device, and the start-up registration that sets
// up the current device `ota_node`. Above the handlers: the tables name them, and
// none of them calls back up here. The device's record, `ota_node` and
// `ota_msg_t` are in ota_device.h, below the handlers.
#pragma once

#include "builtin.h"
#include "obj_model_decl.h"
#include "ota_device.h"

inline constexpr const char *OTA_DEFAULT_ID = "ota_soc_mg";

// The head, for the runtime's lookups and tests.
obj_model_head_t *ota_model_head();
// The constant default device (defaults of the property table).
const device_node_t *ota_default_device();

// Callback given to zonekeeper_init_device_table: registers the model, loads stored
// devices, sets ota_node (the default device when none is stored or its socVersion is
// not this build's), initialises the download, starts the MCU check, asks for the
// Wi-Fi version and arms the 10 s NCP version check.
void register_ota_model(obj_list_t *list);

// The start-up timer's callback: event 1 runs the "getNcpVersion" notification.
int ota_manage_subdevice_cb(int event, void *context);
