// The current device of "hub_ds_ota".
#include "ota_device.h"

device_node_t *ota_node = nullptr;
