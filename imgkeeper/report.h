// Version and upgrade reports of "hub_ds_ota": the notify, server and subscription
// handlers that tell the cloud, the app and the Wi-Fi co-processor which firmware the
// hub runs and how an update goes, and take in what others report about versions.
// Task thread only: the download thread's progress comes back as task messages.
#pragma once

#include "obj_model_decl.h"

int report_firm_up_v2(device_node_t *device, void *record);
int get_wifi_version_notify(device_node_t *device, void *record);
int get_gw_obj_version_info(device_node_t *device, int event, void *record);
int get_ts_version_info(device_node_t *device, int event, void *record);
int syc_ota_device_info(device_node_t *device, int event, void *record);
int sys_zigbee_produce_test(device_node_t *device, int event, void *record);
