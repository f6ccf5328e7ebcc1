// Requests to the Zigbee network service.
#include "zbnet_request.h"

#include "morbex_log.h"
#include "service_hooks.h"
#include "service_msg.h"
#include "zk_json.h"

namespace {

// {"deviceModel","subDeviceId","method", "data": data}; takes data (null: {}).
int send_request(const char *func, const char *deviceModel, const char *zigbeeId, const char *method, cJSON *data) {
  // Takes ownership before the first check, so every early return frees data; callers hand it over
  // with release() and do no cleanup of their own.
  zk_json_ptr owned_data(data);
  if (deviceModel == nullptr || zigbeeId == nullptr) {
    service_log_fail(func, SERVICE_LOG_NULL_PARAM);
    return SERVICE_ERR_PARAM;
  }
  zk_json_ptr root(cJSON_CreateObject());
  // A null data is normal here: the delDevice requests pass none and get an empty object. The
  // check below then covers a failed allocation of either object.
  if (owned_data == nullptr) {
    owned_data.reset(cJSON_CreateObject());
  }
  if (root == nullptr || owned_data == nullptr) {
    morbex_print(1, "\nthe data obj init fail\n");
    return SERVICE_ERR_ZBNET_BUILD;
  }
  cJSON_AddStringToObject(root.get(), "deviceModel", deviceModel);
  cJSON_AddStringToObject(root.get(), "subDeviceId", zigbeeId);
  cJSON_AddStringToObject(root.get(), "method", method);
  // release() passes the subtree to root, which frees it on return; keeping it in owned_data too
  // would delete it twice.
  cJSON_AddItemToObject(root.get(), "data", owned_data.release());
  send_zbnet_msg(root.get());
  return SERVICE_OK;
}

// Wraps service and parameters into the data of a callService message. func is the public
// function's __func__, passed down so that a failure is logged under that name.
int call_service(const char *func, const char *deviceModel, const char *zigbeeId, const char *service,
                 const cJSON *parameters) {
  if (deviceModel == nullptr || zigbeeId == nullptr || service == nullptr) {
    service_log_fail(func, SERVICE_LOG_NULL_PARAM);
    return SERVICE_ERR_PARAM;
  }
  zk_json_ptr data(cJSON_CreateObject());
  // The copy is deep because para is freed along with the message, while parameters stays with the
  // caller.
  cJSON *para = parameters != nullptr ? cJSON_Duplicate(parameters, 1) : cJSON_CreateObject();
  if (data == nullptr || para == nullptr) {
    // para is still a raw pointer here, so it needs deleting by hand; cJSON_Delete accepts null,
    // and data frees itself.
    cJSON_Delete(para);
    morbex_print(1, "\nthe data obj init fail\n");
    return SERVICE_ERR_ZBNET_BUILD;
  }
  cJSON_AddStringToObject(data.get(), "service", service);
  cJSON_AddItemToObject(data.get(), "intPara", para);
  return send_request(func, deviceModel, zigbeeId, "callService", data.release());
}

}  // namespace

int node_zbnet_client_del_device_request(const char *deviceModel, const char *zigbeeId) {
  return send_request(__func__, deviceModel, zigbeeId, "delDevice", nullptr);
}

int node_zbnet_client_factory_request(const char *deviceModel, const char *zigbeeId) {
  return send_request(__func__, deviceModel, zigbeeId, "delDevice", nullptr);
}

int node_zbnet_client_close_net_request(const char *deviceModel, const char *zigbeeId) {
  return call_service(__func__, deviceModel, zigbeeId, "CloseNet", nullptr);
}

int node_zbnet_client_call_device_service_request(const char *deviceModel, const char *zigbeeId, const char *service,
                                                  const cJSON *parameters) {
  // The one wrapper whose service name comes from the caller, so a null service can also end in
  // SERVICE_ERR_PARAM.
  return call_service(__func__, deviceModel, zigbeeId, service, parameters);
}

int zbnet_set_zb_temp_unit(const char *deviceModel, const char *zigbeeId, const cJSON *parameters) {
  return call_service(__func__, deviceModel, zigbeeId, "setZbTempUnit", parameters);
}

int zbnet_produce_zigbee(const char *deviceModel, const char *zigbeeId, const cJSON *parameters) {
  return call_service(__func__, deviceModel, zigbeeId, "produceZigbee", parameters);
}

int zbnet_sync_device(const char *deviceModel, const char *zigbeeId, const cJSON *parameters) {
  return call_service(__func__, deviceModel, zigbeeId, "syncDevice", parameters);
}
