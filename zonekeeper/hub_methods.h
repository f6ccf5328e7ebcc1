// Methods of the hub model: the cloud's commands about the sensor list (add, delete,
// list, temperature unit, reset), the account and Wi-Fi state pushed by the other
// services, the production test, the Zigbee co-processor's restart, the reqWifiInfo
// request that makes the thermostat's own sensor, and the 180 s device-list push.
// Handlers take (node, event, record) with record a service_msg_t; task thread only.
#pragma once

#include "obj_model_decl.h"

// Servers (event 1 acts).
int zb_zbnet_add_device(device_node_t *node, int event, void *record);
int zb_zbnet_del_device(device_node_t *node, int event, void *record);
int zb_zbnet_get_device_info(device_node_t *node, int event, void *record);
int zb_zbnet_reset(device_node_t *node, int event, void *record);
int gw_adjust_temp_unit(device_node_t *node, int event, void *record);

// Notifies.
int notify_sync_zigbee_device(device_node_t *node, void *record);
int notify_product_info(device_node_t *node, void *record);

// Subscriptions.
int syc_account_info(device_node_t *node, int event, void *record);
int product_test_status(device_node_t *node, int event, void *record);
int ncp_restart(device_node_t *node, int event, void *record);

// Request "reqWifiInfo" (time-out 3 s).
int morbex_wifi_get_Cid(device_node_t *node, int event, void *record);

// Hub timer "manage NonSenseNet", every 180 s.
int manage_nonsense_net_tick(int event, void *context);

// Device walks for zonekeeper_traverse_device (arg: a cJSON array for append_sensor_info).
void append_sensor_info(obj_model_head_t *head, device_node_t *node, void *array);

// Factory state: every timer, busy mark, device, stored document and pending id goes
// (p_gw_node is null afterwards). Callers set the hub device up again
// (zk_hub_device_setup) so the service keeps working when no reboot follows.
void zk_factory_reset();

// Sets up the hub device after the store was read or erased: the stored hub (or the
// default one, persisted), p_gw_node, its firmVersion, the 20 s and 180 s timers, and
// the reqWifiInfo request.
void zk_hub_device_setup();
