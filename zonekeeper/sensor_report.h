// Sensor reports and notifications: what the Zigbee network service and the cloud say
// about a sensor updates its device, and the cloud gets the readings
// ("reportSubdevData", "reportSensorStatus"), history ("reportHistoryTempAndHumidity"),
// name changes ("notifySubdevNameChange"), additions and removals.
// Task thread only. Notify handlers read the payload in the record's result during
// the call only.
#pragma once

#include <cjson/cJSON.h>

#include "obj_model_decl.h"
#include "service_msg.h"

// Subscriptions of the sensor and thermostat models (event 1 acts).
int syc_zb_temp_device_info_add_device(device_node_t *node, int event, void *record);
int zb_temp_device_report_history(device_node_t *node, int event, void *record);
int syc_master_ts_temp_device_info(device_node_t *node, int event, void *record);

// Notify handlers (node, record), payload in record->result.
int temp_hum_state_change_notify(device_node_t *node, void *record);
int temp_hum_change_notify_2(device_node_t *node, void *record);
int ts_temp_hum_change_notify(device_node_t *node, void *record);
int zb_temp_hum_add_notify(device_node_t *node, void *record);
int zb_temp_hum_del_notify(device_node_t *node, void *record);
int temp_hum_state_change_notify_test(device_node_t *node, void *record);
int morbex_temp_hum_report_sensor_status(device_node_t *node, void *record);

// Report builders (the caller releases the tree; null when no memory).
cJSON *zk_build_device_data_report(const device_node_t *node, const service_msg_t *record);
cJSON *zk_build_sensor_status_report(const device_node_t *node, const service_msg_t *record);
cJSON *zk_build_history_report(const device_node_t *node, const service_msg_t *record, const cJSON *data);
cJSON *zk_build_name_change_report(const device_node_t *node, const service_msg_t *record);
cJSON *zk_build_removal_report(const device_node_t *node, const service_msg_t *record);
cJSON *zk_build_addition_report(const device_node_t *node, const service_msg_t *record);

// The record's traceId as seconds ("serialNumber", "recordAtInSec"): a decimal trace id
// (milliseconds) divided by 1000; a trace id that is not a number gives the current time.
long long zk_trace_seconds(const service_msg_t *record);
