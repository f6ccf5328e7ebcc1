// Report handlers.
#include "report.h"

#include "device_store.h"
#include "device_table.h"
#include "morbex_log.h"
#include "obj_model.h"
#include "obj_model_property.h"
#include "ota_device.h"
#include "report_build.h"
#include "service_hooks.h"
#include "service_msg.h"

namespace {

// Answers version queries and reports upgrade progress as JSON messages, and stores property
// changes that others announce. A handler first has handler_record check its device and record,
// then reads the versions and progress kept in the device's private state, and lets a builder make
// the tree. send_answer wraps a payload in an envelope with the request's own method and trace id,
// and send_report sends a tree and frees it. Handlers that take an event act on a request;
// syc_ota_device_info also takes an answer.
constexpr int kCombinedMax = 256;

// Sends tree through the report hook and deletes it.
void send_report(cJSON *tree) {
  // The tree is deleted as soon as the hook returns, so a caller must not touch it, or anything
  // inside it, after this call.
  send_report_msg(tree);
  cJSON_Delete(tree);
}

// A handler's record, or null (logged as from func at line) when it or the device is
// missing.
ota_msg_t *handler_record(device_node_t *device, void *record, const char *func, int line) {
  auto *msg = static_cast<ota_msg_t *>(record);
  if (device == nullptr || msg == nullptr) {
    service_log_fail(func, SERVICE_LOG_NULL_PARAM, line);
    return nullptr;
  }
  return msg;
}

// Answers msg with data (taken over); a tree that cannot be made is logged as from
// func at line.
int send_answer(const ota_msg_t *msg, cJSON *data, const char *func, int line) {
  // The envelope takes data over even when it fails, so the error path below has nothing to free.
  cJSON *tree = ota_build_envelope(msg->method, msg->traceId, data);
  if (tree == nullptr) {
    service_log_fail(func, SERVICE_LOG_CREATE_JSON, line);
    return SERVICE_ERR_PARAM;
  }
  send_report(tree);
  return 0;
}

}  // namespace

// Sends the upgrade status and, once the progress code has left 0, a second message with the bare
// code. A status tree that cannot be made ends the call with 0 and without the second message.
int report_firm_up_v2(device_node_t *device, void *record) {
  const ota_msg_t *msg = handler_record(device, record, __func__, 577);
  if (msg == nullptr) {
    return SERVICE_ERR_OTHER;
  }
  const ota_priv_t *s = ota_priv(device);
  // Read once, so that both messages carry the same code even if the progress moves on between
  // them.
  const int p = s->ota_uImage_progess;
  cJSON *report = ota_build_firm_up_v2(msg->traceId, s->ota_uImage_version, s->ota_uImage_url, p);
  if (report == nullptr) {
    return 0;
  }
  send_report(report);
  // Code 0 sends the status alone; 45 or 208 sends the status first and then the notify.
  if (p != 0) {
    send_report(ota_build_upgrade_notify(msg->traceId, s->ota_uImage_version, p));
  }
  return 0;
}

// Sends the record's own method back out with an empty data object, which makes the message a
// question: for "reqWifiInfo" the version arrives later in a separate message.
int get_wifi_version_notify(device_node_t *device, void *record) {
  const ota_msg_t *msg = handler_record(device, record, __func__, 681);
  if (msg == nullptr) {
    return SERVICE_ERR_OTHER;
  }
  return send_answer(msg, cJSON_CreateObject(), __func__, 687);
}

int get_gw_obj_version_info(device_node_t *device, int event, void *record) {
  const ota_msg_t *msg = handler_record(device, record, __func__, 428);
  if (msg == nullptr) {
    return SERVICE_ERR_OTHER;
  }
  if (event != SERVICE_EVENT_EXECUTE) {
    return 0;
  }
  cJSON *payload = nullptr;
  // The payload may be set or still null when this fails; cJSON_Delete accepts both.
  if (obj_model_gen_device_info_playload(device->head, device, &payload) != 0) {
    cJSON_Delete(payload);
    service_log_fail(__func__, SERVICE_LOG_CREATE_JSON, 436);
    return SERVICE_ERR_PARAM;
  }
  return send_answer(msg, payload, __func__, 441);
}

int get_ts_version_info(device_node_t *device, int event, void *record) {
  const ota_msg_t *msg = handler_record(device, record, __func__, 472);
  if (msg == nullptr) {
    return SERVICE_ERR_OTHER;
  }
  if (event != SERVICE_EVENT_EXECUTE) {
    return 0;
  }
  const ota_priv_t *s = ota_priv(device);
  char combined[kCombinedMax];
  ota_combined_version(s->wifiSwVersion, s->socVersion, combined, sizeof combined);
  cJSON *data = cJSON_CreateObject();
  // Without an object there is nothing to add to; the null goes on to send_answer, where the
  // envelope tries an empty object in its place.
  if (data != nullptr) {
    cJSON_AddItemToObject(data, "version", cJSON_CreateString(combined));
  }
  return send_answer(msg, data, __func__, 480);
}

// Builds a scratch node from the announced properties and passes it to the device table and to the
// UCI store under the name of the device's model.
int syc_ota_device_info(device_node_t *device, int event, void *record) {
  const ota_msg_t *msg = handler_record(device, record, __func__, 353);
  if (msg == nullptr) {
    return SERVICE_ERR_OTHER;
  }
  // A request carries its properties in data and an answer in result. Any other event gives null
  // and is refused like a missing member.
  const cJSON *member = event == SERVICE_EVENT_EXECUTE  ? msg->data
                        : event == SERVICE_EVENT_ANSWER ? msg->result
                                                        : nullptr;
  if (member == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_NULL_PARAM, 371);
    return SERVICE_ERR_OTHER;
  }
  device_node_t *node = obj_model_gen_node(device->head->name);
  if (node == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_GET_ENTRY, 373);
    return SERVICE_ERR_PARAM;
  }
  // The runtime reads neither the scratch record nor the area it points to.
  unsigned char area[880] = {};
  struct {
    unsigned char bytes[56];
    void *area;
  } report{{}, area};
  // Only a result of 0 lets the node reach the table and the store. Otherwise both stay as they
  // are, and the handler still returns 0.
  if (obj_model_get_chang_device_property(device, member, &report, node) == 0) {
    zonekeeper_add_device(device->head->name, node);
    zonekeeper_uci_add_device(device->head, node);
  }
  // The node belongs to this function and is freed on both outcomes, so this must stay after the
  // two calls that read it.
  obj_model_free_node(node);
  return 0;
}

int sys_zigbee_produce_test(device_node_t *device, int event, void *record) {
  const ota_msg_t *msg = handler_record(device, record, __func__, 523);
  if (msg == nullptr) {
    return SERVICE_ERR_OTHER;
  }
  if (event != SERVICE_EVENT_EXECUTE) {
    return 0;
  }
  if (msg->data == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_NULL_PARAM, 529);
    return SERVICE_ERR_OTHER;
  }
  morbex_print(6, "zigbee produced info");
  // cJSON_GetObjectItem ignores case in names, so "zbrssi" is found as well. Both members are
  // checked for type before anything is sent, because valueint and valuestring mean something only
  // for a number and a string.
  const cJSON *rssi = cJSON_GetObjectItem(msg->data, "ZBRssi");
  if (rssi == nullptr || !cJSON_IsNumber(rssi)) {
    service_log_fail(__func__, SERVICE_LOG_NULL_PARAM, 536);
    return SERVICE_ERR_OTHER;
  }
  const cJSON *mac = cJSON_GetObjectItem(msg->data, "ZBMAC");
  if (mac == nullptr || !cJSON_IsString(mac)) {
    service_log_fail(__func__, SERVICE_LOG_NULL_PARAM, 540);
    return SERVICE_ERR_OTHER;
  }
  const ota_priv_t *s = ota_priv(device);
  char combined[kCombinedMax];
  ota_combined_version(s->wifiSwVersion, s->socVersion, combined, sizeof combined);
  // valueint drops a fraction, so -60.7 is reported as -60.
  send_report(ota_build_product_info(msg->traceId, combined, mac->valuestring, rssi->valueint));
  return 0;
}
