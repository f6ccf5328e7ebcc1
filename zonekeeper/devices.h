// The device records of zonekeeper's models, below the model tables and every
// handler: the private records of table nodes, which models are sub-devices, the
// per-sensor report timer and the walks that report sensors offline. Task thread only.
#pragma once

#include "models.h"

// Per-sensor report timer "<model>/<subDeviceId>/testreport", 60 to 65 s.
// 0 when added (an older one of the name is replaced).
int zk_add_report_timer(const device_node_t *node);
int zk_del_report_timer(const char *model, const char *subDeviceId);
int testreport_tick(int event, void *context);

// Private records of table or generated nodes; null for another model or no record.
sensor_priv_t *zk_sensor_priv(const device_node_t *node);
hub_priv_t *zk_hub_priv(const device_node_t *node);
// True for the sensor and thermostat-sensor models (the devices the cloud lists).
bool zk_is_subdevice_model(const obj_model_head_t *head);
bool zk_is_subdevice_model(const char *model);
// Devices of the two sub-device models in the table.
int zk_subdevice_count();

// The device's notify row "notifySubdevStatusChangeFormCloude" with
// {"virtual": virtual_flag, "connectionStatus": "offline"}; ZK_NO_VIRTUAL leaves
// "virtual" out.
inline constexpr int ZK_NO_VIRTUAL = -1;
void zk_notify_offline(const char *model, const char *subDeviceId, int virtual_flag);

// Device walks for zonekeeper_traverse_device: a virtual sensor is reported offline;
// a Zigbee sensor becomes virtual and is reported offline (the co-processor restarted).
void report_virtual_offline(obj_model_head_t *head, device_node_t *node, void *arg);
void mark_zigbee_sensors_virtual(obj_model_head_t *head, device_node_t *node, void *arg);
