// Requests to the Zigbee network service: remove a device, stop admitting devices,
// call a service of the network (temperature unit, production test, device-list
// sync). Fire and forget through the zbnet hook; what the network service says back
// arrives as device-addressed (SV2) messages.
// Each returns 0 when handed to the hook, -50000001 for a null text argument and
// -50000042 when a JSON object cannot be made.
#pragma once

#include <cjson/cJSON.h>

// {"deviceModel","subDeviceId","method":"delDevice","data":{}}; zigbeeId is the
// device's another_subDeviceId, or "first" for the hub's coordinator.
int node_zbnet_client_del_device_request(const char *deviceModel, const char *zigbeeId);
// The factory-reset form of delDevice (called with "hub_ds", "first").
int node_zbnet_client_factory_request(const char *deviceModel, const char *zigbeeId);
// callService "CloseNet" with an empty "intPara".
int node_zbnet_client_close_net_request(const char *deviceModel, const char *zigbeeId);
// {"deviceModel","subDeviceId","method":"callService","data":{"service","intPara"}};
// intPara is a copy of parameters ({} for null). The caller keeps parameters.
int node_zbnet_client_call_device_service_request(const char *deviceModel, const char *zigbeeId, const char *service,
                                                  const cJSON *parameters);
int zbnet_set_zb_temp_unit(const char *deviceModel, const char *zigbeeId, const cJSON *parameters);
int zbnet_produce_zigbee(const char *deviceModel, const char *zigbeeId, const cJSON *parameters);
int zbnet_sync_device(const char *deviceModel, const char *zigbeeId, const cJSON *parameters);
