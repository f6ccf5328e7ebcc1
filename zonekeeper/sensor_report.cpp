// Sensor reports and notifications.
#include "sensor_report.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device_store.h"
#include "device_table.h"
#include "devices.h"
#include "json_number.h"
#include "models.h"
#include "morbex_log.h"
#include "obj_model.h"
#include "obj_model_property.h"
#include "obj_text.h"
#include "peer_json.h"
#include "service_hooks.h"
#include "service_notify.h"
#include "service_time.h"
#include "zk_json.h"

namespace {

// {"method", "traceId" (when not empty), "data": data}; takes data.
cJSON *envelope(const char *method, const service_msg_t *record, cJSON *data) {
  // Ownership is taken before any check, so a builder may pass the result of a failed step
  // straight in: null data gives a null envelope, and good data is freed when the root object
  // cannot be made.
  zk_json_ptr owned(data);
  zk_json_ptr root(cJSON_CreateObject());
  if (root == nullptr || owned == nullptr) {
    return nullptr;
  }
  cJSON_AddStringToObject(root.get(), "method", method);
  // A null record is accepted here; the envelope then simply carries no traceId.
  if (record != nullptr && record->traceId[0] != '\0') {
    cJSON_AddStringToObject(root.get(), "traceId", record->traceId);
  }
  cJSON_AddItemToObject(root.get(), "data", owned.release());
  return root.release();
}

void send_report(cJSON *tree) {
  // The tree is freed on return whatever happens, so send_report_msg only borrows it. A null tree
  // from a failed builder is logged and dropped, which lets callers nest the builder call without
  // checking its result.
  zk_json_ptr owned(tree);
  if (owned == nullptr) {
    service_log_fail("send_report_msg", SERVICE_LOG_CREATE_JSON);
    return;
  }
  // Readings printed once each, as cJSON would (a failure leaves them to cJSON).
  zk_json_print_numbers(owned.get());
  send_report_msg(owned.get());
}

// held: the change is readings only, which the store may write a few seconds later
// together with the other sensors' readings.
void store_node(const device_node_t *node, bool held = false) {
  // The store gets the table's own node, looked up again by model and id, not the caller's copy,
  // which the caller frees soon after. When the table does not accept the node, nothing is
  // written.
  if (zonekeeper_add_device(node->head->name, node) == 0) {
    const device_node_t *stored = zonekeeper_find_device_safe(node->head->name, node->subDeviceId);
    if (held) {
      zonekeeper_uci_update_device(node->head, stored);
    } else {
      zonekeeper_uci_add_device(node->head, stored);
    }
  }
}

bool check_args(const char *func, const device_node_t *node, const service_msg_t *record, bool need_payload) {
  // The accessor returning null refuses nodes that hold no sensor record, so handlers that passed
  // this check use the record without testing it again. need_payload concerns record->result only;
  // the server steps read record->data and have their own guard below.
  if (node == nullptr || record == nullptr || zk_sensor_priv(node) == nullptr ||
      (need_payload && record->result == nullptr)) {
    service_log_fail(func, SERVICE_LOG_NULL_PARAM);
    return false;
  }
  return true;
}

// The guard of the server steps that carry data: whether the step goes on (its execute
// event, with a device and data); otherwise *ret is what the step answers.
bool executes_with_data(const char *func, int event, const device_node_t *node, const service_msg_t *record, int *ret) {
  *ret = SERVICE_OK;
  // Events other than execute are answered with SERVICE_OK before the arguments are looked at, so
  // missing data counts as an error only in the execute step.
  if (event != SERVICE_EVENT_EXECUTE) {
    return false;
  }
  if (node == nullptr || record == nullptr || record->data == nullptr) {
    service_log_fail(func, SERVICE_LOG_NULL_PARAM);
    *ret = SERVICE_ERR_OTHER;
    return false;
  }
  return true;
}

// The device's properties, then "deviceId" and "deviceModel"; null if they cannot be made.
cJSON *device_data(const device_node_t *node) {
  // Starting from null leaves the object to the property conversion; zk_build_sensor_status_report
  // hands it an existing object to add to instead. A partly built tree is deleted on failure.
  cJSON *data = nullptr;
  if (obj_model_gen_device_info_playload(node->head, node, &data) != 0) {
    cJSON_Delete(data);
    return nullptr;
  }
  cJSON_AddStringToObject(data, "deviceId", node->subDeviceId);
  cJSON_AddStringToObject(data, "deviceModel", node->head->name);
  return data;
}

}  // namespace

// Reads the trace id as milliseconds and drops the fraction: "1700000000123" gives 1700000000.
// Text with trailing characters such as "12ab", a negative number or one too large for long long
// falls through to the clock.
long long zk_trace_seconds(const service_msg_t *record) {
  if (record != nullptr && record->traceId[0] != '\0') {
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // otherwise make a good id look bad.
    errno = 0;
    const long long ms = std::strtoll(record->traceId, &end, 10);
    if (errno == 0 && end != nullptr && *end == '\0' && ms >= 0) {
      return ms / 1000;
    }
  }
  // A peer's trace id that is no time stamp: the reading is stamped on arrival.
  return static_cast<long long>(get_time_ms() / 1000);
}

cJSON *zk_build_device_data_report(const device_node_t *node, const service_msg_t *record) {
  if (node == nullptr || node->head == nullptr) {
    return nullptr;
  }
  // device_data may return null; envelope passes that on, and send_report logs it.
  return envelope("reportSubdevData", record, device_data(node));
}

cJSON *zk_build_sensor_status_report(const device_node_t *node, const service_msg_t *record) {
  const sensor_priv_t *p = zk_sensor_priv(node);
  if (p == nullptr) {
    return nullptr;
  }
  zk_json_ptr data(cJSON_CreateObject());
  if (data == nullptr) {
    return nullptr;
  }
  // Taken once and used for both serialNumber and recordAtInSec, so the two agree even when the
  // value comes from the clock.
  const long long s = zk_trace_seconds(record);
  cJSON_AddStringToObject(data.get(), "deviceId", node->subDeviceId);
  cJSON_AddNumberToObject(data.get(), "serialNumber", static_cast<double>(s));
  // Only a sensor that is not the thermostat's own gets a signal strength. A GW_RX_RSSI of -70
  // becomes "-70 dBm"; the longest text, "-128 dBm", fits the buffer with room to spare.
  if (p->masterSensor == 0) {
    char rssi[16];
    std::snprintf(rssi, sizeof rssi, "%d dBm", static_cast<int>(p->GW_RX_RSSI));
    cJSON_AddStringToObject(data.get(), "gatewayType", "1");
    cJSON_AddStringToObject(data.get(), "rssi", rssi);
  } else {
    cJSON_AddStringToObject(data.get(), "gatewayType", "0");
  }
  cJSON_AddNumberToObject(data.get(), "recordAtInSec", static_cast<double>(s));
  cJSON_AddStringToObject(data.get(), "configModel", node->head->name);
  // The conversion adds the properties to the object already begun, which data still owns, so the
  // early return below frees everything.
  cJSON *props = data.get();
  if (obj_model_gen_device_info_playload(node->head, node, &props) != 0) {
    return nullptr;
  }
  // The property conversion works for the whole model, so members this report must not carry are
  // taken out afterwards. Deleting a name that is not there does nothing.
  cJSON_DeleteItemFromObjectCaseSensitive(data.get(), "virtual");
  cJSON_DeleteItemFromObjectCaseSensitive(data.get(), "onlineStatus");
  return envelope("reportSensorStatus", record, data.release());
}

cJSON *zk_build_history_report(const device_node_t *node, const service_msg_t *record, const cJSON *in) {
  if (node == nullptr || node->head == nullptr || !cJSON_IsObject(in)) {
    return nullptr;
  }
  // Only the readings the model declares, checked as live ones are, reach the cloud.
  cJSON *entry = zk_history_entry(node, in);
  if (entry == nullptr) {
    return nullptr;
  }
  zk_json_ptr data(cJSON_CreateObject());
  cJSON *history = cJSON_CreateArray();
  // entry and history are plain pointers not yet attached to a tree, so this path has to delete
  // both by hand; cJSON_Delete accepts null.
  if (data == nullptr || history == nullptr) {
    cJSON_Delete(history);
    cJSON_Delete(entry);
    return nullptr;
  }
  // Added after the filtering, so the number comes from the trace id or the clock and not from the
  // peer's record. With tempInF 70 and trace id "1700000000123", historyData holds one object with
  // tempInF 70 and serialNumber 1700000000.
  cJSON_AddNumberToObject(entry, "serialNumber", static_cast<double>(zk_trace_seconds(record)));
  cJSON_AddItemToArray(history, entry);
  cJSON_AddStringToObject(data.get(), "deviceId", node->subDeviceId);
  cJSON_AddStringToObject(data.get(), "configModel", node->head->name);
  cJSON_AddItemToObject(data.get(), "historyData", history);
  return envelope("reportHistoryTempAndHumidity", record, data.release());
}

cJSON *zk_build_name_change_report(const device_node_t *node, const service_msg_t *record) {
  const sensor_priv_t *p = zk_sensor_priv(node);
  zk_json_ptr data(cJSON_CreateObject());
  if (p == nullptr || data == nullptr) {
    return nullptr;
  }
  char name[sizeof p->deviceName];
  obj_copy_text(name, p->deviceName, sizeof name);
  cJSON_AddStringToObject(data.get(), "deviceId", node->subDeviceId);
  cJSON_AddStringToObject(data.get(), "deviceModel", node->head->name);
  cJSON_AddStringToObject(data.get(), "deviceName", name);
  return envelope("notifySubdevNameChange", record, data.release());
}

cJSON *zk_build_removal_report(const device_node_t *node, const service_msg_t *record) {
  zk_json_ptr data(cJSON_CreateObject());
  if (node == nullptr || record == nullptr || data == nullptr) {
    return nullptr;
  }
  cJSON_AddStringToObject(data.get(), "deviceId", node->subDeviceId);
  // The incoming service name is reused as the method of the outgoing message. Only the id is
  // sent, so the node needs no model head here.
  return envelope(record->service, record, data.release());
}

cJSON *zk_build_addition_report(const device_node_t *node, const service_msg_t *record) {
  if (node == nullptr || node->head == nullptr || record == nullptr) {
    return nullptr;
  }
  // Also answers under the incoming service name, but with the full set of properties, unlike a
  // removal.
  return envelope(record->service, record, device_data(node));
}

// Translates the "online" flag of the incoming data into the "virtual" and "connectionStatus"
// members that the change processing understands, then raises notifySubdevStatusChange with the
// result. Data without a usable flag is passed on without those two members being touched.
int syc_zb_temp_device_info_add_device(device_node_t *node, int event, void *arg) {
  auto *record = static_cast<service_msg_t *>(arg);
  int ret = SERVICE_OK;
  if (!executes_with_data(__func__, event, node, record, &ret)) {
    return ret;
  }
  // The record's own tree is edited in place, so the caller's record holds the translated members
  // afterwards.
  cJSON *data = record->data;
  const cJSON *online = cJSON_GetObjectItemCaseSensitive(data, "online");
  if (online != nullptr && !cJSON_IsBool(online) && !cJSON_IsNumber(online)) {
    // Only a flag says online or not: another kind of value is no verdict.
    morbex_print(4, "%s: \"online\" is neither a flag nor a number, ignored", __func__);
    cJSON_DeleteItemFromObjectCaseSensitive(data, "online");
    online = nullptr;
  }
  if (online != nullptr) {
    // Worked out before "online" is deleted, since the pointer dies with the item. True or 1 gives
    // virtual 0 and "online"; false, 0 or any other number, such as 2, gives virtual 1 and
    // "offline".
    const bool up = cJSON_IsTrue(online) || (cJSON_IsNumber(online) && online->valuedouble == 1.0);
    // cJSON allows two members of the same name and a lookup finds the first, so an old value has
    // to go before the new one is added.
    cJSON_DeleteItemFromObjectCaseSensitive(data, "virtual");
    cJSON_AddNumberToObject(data, "virtual", up ? 0 : 1);
    cJSON_DeleteItemFromObjectCaseSensitive(data, "online");
    cJSON_DeleteItemFromObjectCaseSensitive(data, "connectionStatus");
    cJSON_AddStringToObject(data, "connectionStatus", up ? "online" : "offline");
  }
  return morbex_exec_notify_callback(record->deviceModel, record->subDeviceId, "notifySubdevStatusChange", data);
}

namespace {

// The change processing of a payload about a sensor. usable: the payload set a property
// or carried a connection status (a payload of nothing but unknown or mistyped members
// is no news about the sensor).
int change_processing(const char *func, device_node_t *node, service_msg_t *record, bool *usable) {
  *usable = false;
  if (!check_args(func, node, record, true)) {
    return SERVICE_ERR_OTHER;
  }
  const cJSON *payload = record->result;
  // The new state is built in a separate node so that it can be compared with the old one before
  // the table changes.
  zk_node_ptr fresh(obj_model_gen_node(node->head->name));
  sensor_priv_t *now = zk_sensor_priv(fresh.get());
  if (now == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_GET_ENTRY);
    return SERVICE_ERR_PARAM;
  }
  const sensor_priv_t *was = zk_sensor_priv(node);
  // Returns 0 when at least one member set a property. A message with only a connection status may
  // therefore give another value and still matter, which is why the status is handled separately
  // below.
  const int r = zk_apply_peer_json(node, payload, fresh.get());
  const bool changed = now->battery != was->battery || now->tempInF != was->tempInF || now->humidity != was->humidity ||
                       now->isVirtual != was->isVirtual;
  const bool name_change = std::strncmp(now->deviceName, was->deviceName, sizeof now->deviceName) != 0;
  // Out-of-range readings are pulled to the nearest limit before storing: 120 becomes 105 for the
  // temperature, and -3 becomes 0 for the humidity.
  now->tempInF = zk_clamp_temp_f(now->tempInF);
  now->humidity = zk_clamp_humidity(now->humidity);
  bool status_change = false;
  // A status that is no text says nothing.
  const cJSON *status = cJSON_GetObjectItemCaseSensitive(payload, "connectionStatus");
  if (cJSON_IsString(status)) {
    // The comparison is exact, so any other text, "Online" included, counts as offline.
    const bool online = std::strcmp(status->valuestring, "online") == 0;
    // The sensor model keeps the text without a property row: set it here for both.
    obj_copy_text(now->connectionStatus, online ? "online" : "offline", sizeof now->connectionStatus);
    // Only a transition counts: a repeated "online" for a sensor already online sets no
    // status_change. Going offline also makes the sensor virtual, while coming online leaves
    // isVirtual to the payload's own "virtual" member.
    if (online && was->onlineStatus == 0) {
      now->onlineStatus = 1;
      status_change = true;
    } else if (!online && was->onlineStatus != 0) {
      now->isVirtual = 1;
      now->onlineStatus = 0;
      status_change = true;
    }
  }
  const bool master = was->masterSensor != 0;
  if (status_change || r == 0) {
    // A sensor's own report that changes no state but its readings is held back; a
    // change of state (online, virtual, name) or from the cloud is written at once.
    const bool readings_only = !status_change && !name_change && now->isVirtual == was->isVirtual &&
                               now->onlineStatus == was->onlineStatus &&
                               std::strcmp(record->service, "notifySubdevStatusChange") == 0;
    // Comparisons with the old state must stay above this call, because was may read the new
    // values after it. The flags computed so far carry the outcome to the reports below.
    store_node(fresh.get(), readings_only);  // node is the table's device: it now holds the new values
  }
  // Built from node, not fresh, so this has to follow the store. The thermostat's own sensor sends
  // no data report here, though a change of its name is still reported.
  if ((status_change || changed) && !master) {
    send_report(zk_build_device_data_report(node, record));
  }
  if (name_change) {
    send_report(zk_build_name_change_report(node, record));
  }
  *usable = r == 0 || cJSON_IsString(status);
  return SERVICE_OK;
}

}  // namespace

int temp_hum_change_notify_2(device_node_t *node, void *record) {
  bool usable = false;
  // The usable flag is dropped: a payload that changed nothing is answered with SERVICE_OK as
  // well.
  return change_processing(__func__, node, static_cast<service_msg_t *>(record), &usable);
}

int ts_temp_hum_change_notify(device_node_t *node, void *record) {
  // Repeats the check made further down so that a failure is logged under this handler's name.
  if (!check_args(__func__, node, static_cast<service_msg_t *>(record), true)) {
    return SERVICE_ERR_OTHER;
  }
  return temp_hum_change_notify_2(node, record);
}

int temp_hum_state_change_notify(device_node_t *node, void *arg) {
  auto *record = static_cast<service_msg_t *>(arg);
  if (!check_args(__func__, node, record, true)) {
    return SERVICE_ERR_OTHER;
  }
  bool usable = false;
  // The return value is not needed: on failure usable stays false, and the message is then treated
  // as saying nothing. Such a message must not reset missedReports, or a sensor sending only
  // unknown members would look alive.
  change_processing(__func__, node, record, &usable);
  if (!usable) {
    morbex_print(4, "%s: nothing usable about %s in the message, ignored", __func__, node->subDeviceId);
    return SERVICE_OK;
  }
  // Read after the processing, so isVirtual is the new value: a sensor that this message has just
  // taken offline sends no status report. One that stays real may send two reports, the data
  // report for a change and the status report.
  sensor_priv_t *p = zk_sensor_priv(node);
  p->missedReports = 0;
  if (p->isVirtual == 0 && p->masterSensor == 0) {
    morbex_temp_hum_report_sensor_status(node, record);
  }
  return SERVICE_OK;
}

int temp_hum_state_change_notify_test(device_node_t *node, void *arg) {
  auto *record = static_cast<service_msg_t *>(arg);
  if (!check_args(__func__, node, record, false)) {
    return SERVICE_ERR_OTHER;
  }
  sensor_priv_t *p = zk_sensor_priv(node);
  // Steps the readings in place, without the table or store calls used elsewhere. Humidity wraps
  // from 100 to 0, and a temperature of 100 goes to 101 and from there back to 60.
  p->humidity = p->humidity + 1 > ZK_HUMIDITY_MAX ? 0 : p->humidity + 1;
  p->tempInF += 1.0;
  if (p->tempInF > 100.0) {
    p->tempInF = 60.0;
  }
  if (p->masterSensor == 0) {
    send_report(zk_build_device_data_report(node, record));
  }
  return SERVICE_OK;
}

int zb_temp_hum_add_notify(device_node_t *node, void *arg) {
  auto *record = static_cast<service_msg_t *>(arg);
  // No payload is demanded, so an addition without a result goes on with what the node already
  // holds.
  if (!check_args(__func__, node, record, false)) {
    return SERVICE_ERR_OTHER;
  }
  zk_node_ptr fresh(obj_model_gen_node(node->head->name));
  if (fresh == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_GET_ENTRY);
    return SERVICE_ERR_PARAM;
  }
  // The ids and the record are copied whatever applies.
  zk_apply_peer_json(node, record->result, fresh.get());
  // Stored before the report is built, since the report reads node. The write is not held back as
  // plain readings are.
  store_node(fresh.get());
  send_report(zk_build_addition_report(node, record));
  zk_add_report_timer(node);
  return SERVICE_OK;
}

int zb_temp_hum_del_notify(device_node_t *node, void *arg) {
  auto *record = static_cast<service_msg_t *>(arg);
  // check_args is not used, so a node without a sensor record can be reported as removed too. The
  // head is required because the timer is found by model name and id.
  if (node == nullptr || record == nullptr || node->head == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_NULL_PARAM);
    return SERVICE_ERR_OTHER;
  }
  send_report(zk_build_removal_report(node, record));
  zk_del_report_timer(node->head->name, node->subDeviceId);
  return SERVICE_OK;
}

int morbex_temp_hum_report_sensor_status(device_node_t *node, void *arg) {
  auto *record = static_cast<service_msg_t *>(arg);
  if (!check_args(__func__, node, record, false)) {
    return SERVICE_ERR_OTHER;
  }
  send_report(zk_build_sensor_status_report(node, record));
  // Restarts the count of ticks since the last poll or report. check_args above has made sure the
  // record exists.
  zk_sensor_priv(node)->ticksSincePoll = 0;
  return SERVICE_OK;
}

int zb_temp_device_report_history(device_node_t *node, int event, void *arg) {
  auto *record = static_cast<service_msg_t *>(arg);
  int ret = SERVICE_OK;
  if (!executes_with_data(__func__, event, node, record, &ret)) {
    return ret;
  }
  cJSON *report = zk_build_history_report(node, record, record->data);
  // A history with nothing to send is not an error for the caller: it is logged and answered with
  // SERVICE_OK.
  if (report == nullptr) {
    morbex_print(1, "\n%s---%d--- no usable reading in the history of %s, nothing sent", __func__, __LINE__,
                 node->subDeviceId);
    return SERVICE_OK;
  }
  send_report(report);
  return SERVICE_OK;
}

int syc_master_ts_temp_device_info(device_node_t *node, int event, void *arg) {
  auto *record = static_cast<service_msg_t *>(arg);
  int ret = SERVICE_OK;
  if (!executes_with_data(__func__, event, node, record, &ret)) {
    return ret;
  }
  device_node_t *device = node;
  // Walks forward from the given node to the first one that has a sensor record and is not
  // virtual; nodes of other models are stepped over. If node is virtual and the next sensor is
  // not, the data is applied to that next sensor.
  while (device != nullptr && (zk_sensor_priv(device) == nullptr || zk_sensor_priv(device)->isVirtual != 0)) {
    device = zonekeeper_get_next_node_by_node(device);
  }
  if (device == nullptr) {
    morbex_print(1, "\nall device virtual is 1!!!!!!");
    return SERVICE_OK;
  }
  zk_node_ptr fresh(obj_model_gen_node(device->head->name));
  if (fresh == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_GET_ENTRY);
    return SERVICE_ERR_PARAM;
  }
  zk_apply_peer_json(device, record->data, fresh.get());
  // A copy without an id is not put in the table, but the report below is sent either way, from
  // the table's device.
  if (fresh->subDeviceId[0] != '\0') {
    zonekeeper_add_device(device->head->name, static_cast<const device_node_t *>(fresh.get()));  // not persisted
  }
  send_report(zk_build_device_data_report(device, record));
  return SERVICE_OK;
}
