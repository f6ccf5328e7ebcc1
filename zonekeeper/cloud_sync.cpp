// Cloud sensor synchronisation and polling.
#include "cloud_sync.h"

#include <cstring>

#include "device_store.h"
#include "device_table.h"
#include "devices.h"
#include "hub_methods.h"
#include "models.h"
#include "morbex_log.h"
#include "obj_model.h"
#include "obj_text.h"
#include "service_hooks.h"
#include "service_msg.h"
#include "service_notify.h"
#include "service_request.h"
#include "task_loop.h"
#include "zbnet_request.h"
#include "zk_json.h"

namespace {

// Pending-id list: ids of the last getSensorIdList answer not yet asked about.
char pending_slots[ZK_PENDING_MAX][OBJ_ID_LEN];
// Entry i points at pending_slots[i] while i is below pending_count and is null from there on.
// Whatever changes the list has to keep both arrays and the count in step.
const char *pending_ids[ZK_PENDING_MAX];
uint8_t pending_count = 0;

service_msg_t *as_record(void *arg) { return static_cast<service_msg_t *>(arg); }

// May be null, for instance after a factory reset, so callers either test it or pass it through
// zk_hub_priv, which accepts null.
device_node_t *hub() { return service_gw_node(); }

// Lets morbex_cloud_get_sensor_list_id keep the pending ids distinct. A linear scan is enough for
// at most ZK_PENDING_MAX entries.
bool pending_has(const char *id) {
  for (int i = 0; i < pending_count; ++i) {
    if (std::strcmp(pending_ids[i], id) == 0) {
      return true;
    }
  }
  return false;
}

// There is no bounds check here: the caller must have seen pending_count below ZK_PENDING_MAX and
// an id that passes zk_id_fits. The text is copied because the list is drained over later events,
// independently of the answer the id came from.
void pending_add(const char *id) {
  obj_copy_text(pending_slots[pending_count], id, OBJ_ID_LEN);
  pending_ids[pending_count] = pending_slots[pending_count];
  ++pending_count;
}

// Runs one of the hub's own request methods, addressed by the hub's model and id. The caller keeps
// ownership of ids and frees the array afterwards.
int request_from_hub(const char *method, const cJSON *ids) {
  const device_node_t *gw = hub();
  if (gw == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_GET_ENTRY);
    return SERVICE_ERR_OTHER;
  }
  return morbex_exec_request_callback(gw->head->name, gw->subDeviceId, method, ids);
}

// {"method": service, "traceId", "data": data}; takes data.
int send_cloud_request(const char *func, const service_msg_t *record, cJSON *data) {
  // Ownership is taken before the first check, so data is freed on the failure path too and
  // callers can hand it over with release() and forget it.
  zk_json_ptr owned(data);
  zk_json_ptr request(cJSON_CreateObject());
  if (request == nullptr || owned == nullptr) {
    service_log_fail(func, SERVICE_LOG_CREATE_JSON);
    return SERVICE_ERR_PARAM;
  }
  cJSON_AddStringToObject(request.get(), "method", record->service);
  cJSON_AddStringToObject(request.get(), "traceId", record->traceId);
  // From here data belongs to request, which is freed on return; releasing it keeps the two owners
  // from deleting it twice.
  cJSON_AddItemToObject(request.get(), "data", owned.release());
  send_report_msg(request.get());
  return SERVICE_OK;
}

// Event 1 of the two account-wide requests: {"accountId": the hub's}.
int send_account_request(const char *func, const service_msg_t *record) {
  if (record == nullptr) {
    service_log_fail(func, SERVICE_LOG_NULL_PARAM);
    return SERVICE_ERR_PARAM;
  }
  zk_json_ptr data(cJSON_CreateObject());
  // A missing hub device ends in the same error as a failed allocation, since without it there is
  // no account id to send.
  const hub_priv_t *p = zk_hub_priv(hub());
  if (data == nullptr || p == nullptr) {
    service_log_fail(func, SERVICE_LOG_CREATE_JSON);
    return SERVICE_ERR_PARAM;
  }
  char account[sizeof p->accountId];
  obj_copy_text(account, p->accountId, sizeof account);
  cJSON_AddStringToObject(data.get(), "accountId", account);
  return send_cloud_request(func, record, data.release());
}

// Event 1 of the two id-list requests: the record's data is the id array. A bus
// request for them may bring {"deviceIdList": [...]} instead; anything else is refused.
int send_id_list_request(const char *func, const service_msg_t *record) {
  if (record == nullptr || record->data == nullptr) {
    service_log_fail(func, SERVICE_LOG_NULL_PARAM);
    return SERVICE_ERR_PARAM;
  }
  const cJSON *ids = cJSON_IsArray(record->data) ? record->data : zk_json_array(record->data, "deviceIdList");
  if (ids == nullptr) {
    service_log_fail(func, SERVICE_LOG_PARSE_JSON);
    return SERVICE_ERR_OTHER;
  }
  if (cJSON_GetArraySize(ids) == 0) {
    morbex_print(6, "don`t neet to getSensorBizData");
    return SERVICE_ERR_OTHER;  // nothing sent: no time-out to wait for
  }
  zk_json_ptr data(cJSON_CreateObject());
  // A deep copy is needed: the ids still belong to the record, while the object built here is
  // freed by send_cloud_request.
  cJSON *copy = cJSON_Duplicate(ids, 1);
  if (data == nullptr || copy == nullptr) {
    // Until it is added to data, the copy has no owner that would free it, so this path does so
    // itself. cJSON_Delete accepts null, which covers the case where the duplication was what
    // failed.
    cJSON_Delete(copy);
    service_log_fail(func, SERVICE_LOG_CREATE_JSON);
    return SERVICE_ERR_PARAM;
  }
  cJSON_AddItemToObject(data.get(), "deviceIdList", copy);
  return send_cloud_request(func, record, data.release());
}

// Common ending for events a handler has no work for: the two closing events are logged, other
// values pass silently, and the result is SERVICE_OK in either case.
int finish(const char *func, int event) {
  if (event == SERVICE_EVENT_DONE_ANSWER || event == SERVICE_EVENT_DONE_TIMEOUT) {
    morbex_print(6, "last time in %s request", func);
  }
  return SERVICE_OK;
}

// Items of a list answer acted on: at most ZK_LIST_ITEMS_MAX, the rest logged once.
int items_to_handle(const char *func, const cJSON *list) {
  // With 45 items the log reports 15 skipped and the result is 30; with 12 items the result is 12
  // and nothing is logged.
  const int n = cJSON_GetArraySize(list);
  if (n > ZK_LIST_ITEMS_MAX) {
    morbex_print(1, "\n%s---%d--- %d items, the %d past the first %d are skipped", func, __LINE__, n,
                 n - ZK_LIST_ITEMS_MAX, ZK_LIST_ITEMS_MAX);
    return ZK_LIST_ITEMS_MAX;
  }
  return n;
}

// One sensorInfoList item: a known device is refreshed, a new one added. The id of a
// handled item is appended to handled. Items without a usable id or sensor model are skipped.
void handle_info_item(cJSON *item, cJSON *handled) {
  const char *id = nullptr;
  const char *mac = nullptr;
  const char *model = zk_json_string(item, "configModel");
  // The model test also keeps the hub model out, so a list item cannot add a second hub device. A
  // missing zigbeeMac is accepted; a malformed one rejects the item.
  if (zk_json_id(item, "deviceId", &id) != zk_member::ok || model == nullptr || !zk_is_subdevice_model(model) ||
      zonekeeper_get_obj_head_by_model(model) == nullptr ||
      zk_json_optional_id(item, "zigbeeMac", &mac) == zk_member::bad) {
    morbex_print(4, "sensorInfoList item without a usable deviceId, configModel or zigbeeMac skipped");
    return;
  }
  // id points into item, which is also handed to the notify handlers below; the local copy stays
  // valid whatever they do with it.
  char device_id[OBJ_ID_LEN];
  obj_copy_text(device_id, id, OBJ_ID_LEN);
  if (zonekeeper_find_device_safe(model, device_id) != nullptr) {
    morbex_exec_notify_callback(model, device_id, "notifySubdevStatusChangeFormCloude", item);
  } else {
    // The limit applies to additions only: a device already in the table is still refreshed when
    // the table is full.
    if (zk_subdevice_count() >= ZK_SUBDEVICE_MAX) {
      morbex_print(1, "\n%s---%d--- sub-device table full (%d), %s not added", __func__, __LINE__, ZK_SUBDEVICE_MAX,
                   device_id);
      return;
    }
    zk_node_ptr fresh(obj_model_gen_node(model));
    if (fresh == nullptr) {
      return;
    }
    obj_copy_text(fresh->subDeviceId, device_id, OBJ_ID_LEN);
    obj_copy_text(fresh->another_subDeviceId, mac, OBJ_ID_LEN);
    // The generated node is just a template for the table. After a successful add (0) the table's
    // own node is looked up again, and that one is written to the store.
    if (zonekeeper_add_device(model, static_cast<const device_node_t *>(fresh.get())) == 0) {
      zonekeeper_uci_add_device(fresh->head, zonekeeper_find_device_safe(model, device_id));
    }
    fresh.reset();
    morbex_exec_notify_callback(model, device_id, "notifyAddSubdeviceSuccess", item);
  }
  // Refreshed and newly added devices both count as handled; the early returns above leave an item
  // out. handled may be null when its array could not be created, in which case the device is
  // still processed and just the follow-up is lost.
  if (handled != nullptr) {
    cJSON_AddItemToArray(handled, cJSON_CreateString(device_id));
  }
}

// Handles every item of a sensorInfoList; the ids handled go to handled.
int handle_info_list(const char *func, const service_msg_t *record, cJSON *handled) {
  if (record == nullptr || record->result == nullptr) {
    service_log_fail(func, SERVICE_LOG_NULL_PARAM);
    return SERVICE_ERR_PARAM;
  }
  cJSON *list = zk_json_array(record->result, "sensorInfoList");
  if (list == nullptr) {
    service_log_fail(func, SERVICE_LOG_PARSE_JSON);
    return SERVICE_ERR_OTHER;
  }
  const int n = items_to_handle(func, list);
  int i = 0;
  // Following the child and next links keeps the walk linear; fetching items by index would
  // restart from the head of the list each time.
  for (cJSON *item = list->child; item != nullptr && i < n; item = item->next, ++i) {
    handle_info_item(item, handled);
  }
  return SERVICE_OK;
}

// The comparison stops at OBJ_ID_LEN, the size of the id fields in the device table, and null
// entries are passed over.
bool id_listed(const zk_id_list_t &list, const char *id) {
  for (int i = 0; i < list.count; ++i) {
    if (list.ids[i] != nullptr && std::strncmp(list.ids[i], id, OBJ_ID_LEN) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

int zk_pending_count() { return pending_count; }
// The pointer refers to the live slot, so its text changes when a batch is sent or the list is
// cleared. An index outside the list gives null.
const char *zk_pending_id(int index) { return index >= 0 && index < pending_count ? pending_ids[index] : nullptr; }
void zk_pending_clear() {
  pending_count = 0;
  std::memset(pending_slots, 0, sizeof pending_slots);
  std::memset(pending_ids, 0, sizeof pending_ids);
}

// Visitor for zonekeeper_traverse_device that deletes a sub-device whose id is not in the list. A
// null list deletes nothing, but an empty one matches no id and so removes each sub-device
// visited; callers must decide whether an empty list may get this far. The hub is passed over by
// the model test.
void drop_unlisted_sensor(obj_model_head_t *head, device_node_t *node, void *arg) {
  const auto *list = static_cast<const zk_id_list_t *>(arg);
  if (list == nullptr || !zk_is_subdevice_model(head) || id_listed(*list, node->subDeviceId)) {
    return;
  }
  // Both ids are copied first because node does not survive its own deletion, while the ids are
  // needed up to the last call.
  char id[OBJ_ID_LEN];
  char zigbee_id[OBJ_ID_LEN];
  obj_copy_text(id, node->subDeviceId, OBJ_ID_LEN);
  obj_copy_text(zigbee_id, node->another_subDeviceId, OBJ_ID_LEN);
  // The notification comes first, while the device is still in the table for its handler to find;
  // the table entry goes last, after the Zigbee side and the store have been dealt with.
  morbex_exec_notify_callback(head->name, id, "notifySubdevDel", nullptr);
  node_zbnet_client_del_device_request(head->name, zigbee_id);
  zonekeeper_uci_del_device(head, id);
  zonekeeper_del_device(head->name, id);
}

void clear_fast_pull(obj_model_head_t * /*head*/, device_node_t *node, void * /*arg*/) {
  if (sensor_priv_t *p = zk_sensor_priv(node)) {
    p->inFastPull = 0;
  }
}

// Sends one batch per call, and morbex_cloud_get_sensor_list_info calls it again when a request is
// finished. Seven pending ids thus go out as 3, 3 and 1. Since ids leave the list on sending, a
// batch without an answer is not repeated.
int cloud_gw_get_sensor_info_list() {
  zk_json_ptr batch(cJSON_CreateArray());
  if (batch == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_CREATE_JSON);
    return SERVICE_ERR_OTHER;
  }
  // Batches of three: every pending id is sent once and leaves the list when sent.
  const int n = pending_count < ZK_INFO_BATCH ? pending_count : ZK_INFO_BATCH;
  // cJSON_CreateString copies the text, so the slots can be overwritten right after this loop.
  for (int i = 0; i < n; ++i) {
    cJSON_AddItemToArray(batch.get(), cJSON_CreateString(pending_ids[i]));
  }
  // Closes the gap at the front: with 7 pending and 3 sent, slots 3 to 6 move to 0 to 3. Going
  // upwards, a slot is read before it is overwritten. The body runs only when n is ZK_INFO_BATCH,
  // so source and target are different slots and memcpy is allowed.
  for (int i = n; i < pending_count; ++i) {
    std::memcpy(pending_slots[i - n], pending_slots[i], OBJ_ID_LEN);
  }
  pending_count = static_cast<uint8_t>(pending_count - n);
  for (int i = 0; i < ZK_PENDING_MAX; ++i) {
    pending_ids[i] = i < pending_count ? pending_slots[i] : nullptr;
  }
  if (cJSON_GetArraySize(batch.get()) > 0) {
    request_from_hub("getSensorInfoList", batch.get());
  }
  return SERVICE_OK;
}

// On execute this asks for the account's ids. The answer is used twice: as the list of devices to
// keep, and as the source of the pending list, whose first batch is sent at the end. Both early
// returns for an unusable list come before anything is changed.
int morbex_cloud_get_sensor_list_id(device_node_t * /*node*/, int event, void *arg) {
  service_msg_t *record = as_record(arg);
  if (event == SERVICE_EVENT_EXECUTE) {
    return send_account_request(__func__, record);
  }
  if (event != SERVICE_EVENT_ANSWER) {
    return finish(__func__, event);
  }
  if (record == nullptr || record->result == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_NULL_PARAM);
    return SERVICE_ERR_PARAM;
  }
  const cJSON *list = zk_json_array(record->result, "deviceIdList");
  if (list == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_PARSE_JSON);
    return SERVICE_ERR_OTHER;
  }
  const int total = cJSON_GetArraySize(list);
  if (total == 0) {
    return SERVICE_OK;
  }
  // A list of nothing but unusable items says no more than an empty one: taken as
  // the account's list it would remove every sensor.
  bool any_id = false;
  for (const cJSON *item = list->child; item != nullptr && !any_id; item = item->next) {
    any_id = cJSON_IsString(item) && zk_id_fits(item->valuestring);
  }
  if (!any_id) {
    morbex_print(1, "\n%s---%d--- none of the %d listed items is a device id, nothing changed", __func__, __LINE__,
                 total);
    return SERVICE_OK;
  }
  // Every fitting id of the answer decides which devices stay; the first 30 distinct
  // ones are fetched. An id that does not fit a device id field names no device of ours.
  zk_pending_clear();
  // Sized for the whole answer, so the loop below needs no bounds check. The entries borrow the
  // strings of record->result and are used only within this call. If the allocation fails, the
  // function returns before the walk and no device is deleted.
  std::unique_ptr<const char *[]> listed(new (std::nothrow) const char *[static_cast<size_t>(total)]);
  if (listed == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_MEM_ALLOC);
    return SERVICE_ERR_OTHER;
  }
  int count = 0;
  int beyond = 0;
  for (const cJSON *item = list->child; item != nullptr; item = item->next) {
    if (!cJSON_IsString(item) || !zk_id_fits(item->valuestring)) {
      continue;
    }
    // Recorded before the duplicate and capacity tests, so an id that is not fetched still
    // protects its device. With 35 distinct ids, 35 are kept, 30 become pending and beyond ends at
    // 5.
    listed[static_cast<size_t>(count++)] = item->valuestring;
    if (pending_has(item->valuestring)) {
      continue;
    }
    if (pending_count < ZK_PENDING_MAX) {
      pending_add(item->valuestring);
    } else {
      ++beyond;
    }
  }
  if (beyond > 0) {
    morbex_print(1, "\n%s---%d--- %d listed ids past the %d the pending list holds are kept but not fetched", __func__,
                 __LINE__, beyond, ZK_PENDING_MAX);
  }
  // The walk passes its argument as a plain void pointer, hence the cast; drop_unlisted_sensor
  // reads it as const again.
  const zk_id_list_t keep = {listed.get(), count};
  zonekeeper_traverse_device(drop_unlisted_sensor, const_cast<zk_id_list_t *>(&keep));
  if (pending_count > 0) {
    cloud_gw_get_sensor_info_list();
  }
  return SERVICE_OK;
}

// Keeps the chain of batches going: an answer updates the devices and asks for their readings, and
// the closing event sends the next batch.
int morbex_cloud_get_sensor_list_info(device_node_t * /*node*/, int event, void *arg) {
  service_msg_t *record = as_record(arg);
  if (event == SERVICE_EVENT_EXECUTE) {
    return send_id_list_request(__func__, record);
  }
  // Both closing events continue the chain, so a batch that timed out does not hold up the
  // remaining ids. It ends by itself because each batch sent shortens the pending list.
  if (event == SERVICE_EVENT_DONE_ANSWER || event == SERVICE_EVENT_DONE_TIMEOUT) {
    finish(__func__, event);
    if (pending_count > 0) {
      cloud_gw_get_sensor_info_list();
    }
    return SERVICE_OK;
  }
  if (event != SERVICE_EVENT_ANSWER) {
    return SERVICE_OK;
  }
  zk_json_ptr handled(cJSON_CreateArray());
  const int ret = handle_info_list(__func__, record, handled.get());
  if (ret != SERVICE_OK) {
    return ret;
  }
  if (handled == nullptr) {
    service_log_fail("cloud_gw_get_sensor_biz_data_list", SERVICE_LOG_CREATE_JSON);
  } else if (cJSON_GetArraySize(handled.get()) > 0) {
    request_from_hub("getSensorBizData", handled.get());
  }
  return SERVICE_OK;
}

int morbex_cloud_get_sensor_biz_data_list(device_node_t * /*node*/, int event, void *arg) {
  service_msg_t *record = as_record(arg);
  if (event == SERVICE_EVENT_EXECUTE) {
    return send_id_list_request(__func__, record);
  }
  if (event != SERVICE_EVENT_ANSWER) {
    return finish(__func__, event);
  }
  if (record == nullptr || record->result == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_NULL_PARAM);
    return SERVICE_ERR_PARAM;
  }
  cJSON *list = zk_json_array(record->result, "bizDataList");
  if (list == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_PARSE_JSON);
    return SERVICE_ERR_OTHER;
  }
  const int n = items_to_handle(__func__, list);
  int i = 0;
  for (cJSON *item = list->child; item != nullptr && i < n; item = item->next, ++i) {
    const char *id = nullptr;
    if (zk_json_id(item, "deviceId", &id) != zk_member::ok) {
      continue;
    }
    // Searched by id alone, as no model is read from the item. zk_sensor_priv then turns both an
    // unknown id and the hub into null.
    device_node_t *device = zonekeeper_find_device_least_parameters(id);
    sensor_priv_t *p = zk_sensor_priv(device);
    if (p == nullptr) {
      continue;  // no sensor of that id (the hub's own device is not polled)
    }
    // An answer for this sensor ends its run of unanswered polls, which manage_subdevice_tick
    // would otherwise count up to an offline report.
    p->pendingPolls = 0;
    char device_id[OBJ_ID_LEN];
    obj_copy_text(device_id, id, OBJ_ID_LEN);
    morbex_exec_notify_callback(device->head->name, device_id, "notifySubdevStatusChangeFormCloude", item);
  }
  return SERVICE_OK;
}

// Does in one answer what the id list and its detail batches do in steps: add or refresh, delete
// the unlisted, then store the count on the hub.
int morbex_cloud_get_sensor_list(device_node_t * /*node*/, int event, void *arg) {
  service_msg_t *record = as_record(arg);
  if (event == SERVICE_EVENT_EXECUTE) {
    return send_account_request(__func__, record);
  }
  if (event != SERVICE_EVENT_ANSWER) {
    return finish(__func__, event);
  }
  zk_json_ptr handled(cJSON_CreateArray());
  // Unlike in morbex_cloud_get_sensor_list_info, this array is required: it becomes the list of
  // devices to keep, so the function stops before touching a device without it.
  if (handled == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_CREATE_JSON);
    return SERVICE_ERR_PARAM;
  }
  // Its checks also cover record, record->result and sensorInfoList, which are used without
  // further tests once it returns SERVICE_OK.
  const int ret = handle_info_list(__func__, record, handled.get());
  if (ret != SERVICE_OK) {
    return ret;
  }
  // Items past the handled bound still name sensors the cloud lists: they are kept.
  const cJSON *list = zk_json_array(record->result, "sensorInfoList");
  int index = 0;
  for (const cJSON *item = list->child; item != nullptr; item = item->next, ++index) {
    const char *id = nullptr;
    if (index >= ZK_LIST_ITEMS_MAX && zk_json_id(item, "deviceId", &id) == zk_member::ok) {
      cJSON_AddItemToArray(handled.get(), cJSON_CreateString(id));
    }
  }
  const int n = cJSON_GetArraySize(handled.get());
  std::unique_ptr<const char *[]> ids(new (std::nothrow) const char *[static_cast<size_t>(n) + 1]);
  if (ids == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_MEM_ALLOC);
    return SERVICE_ERR_OTHER;
  }
  int i = 0;
  for (const cJSON *item = handled->child; item != nullptr && i < n; item = item->next) {
    // The pointers borrow the strings owned by handled, which lives until the function returns and
    // so outlasts the walk.
    if (cJSON_IsString(item)) {
      ids[static_cast<size_t>(i++)] = item->valuestring;
    }
  }
  const zk_id_list_t keep = {ids.get(), i};
  zonekeeper_traverse_device(drop_unlisted_sensor, const_cast<zk_id_list_t *>(&keep));
  if (hub_priv_t *p = zk_hub_priv(hub())) {
    const int items = cJSON_GetArraySize(zk_json_array(record->result, "sensorInfoList"));
    // Counts the items as listed, including skipped ones, and is capped to the 16-bit field: 70000
    // items are stored as 65535 instead of wrapping to 4464.
    p->subDeviceNumber = static_cast<uint16_t>(items > 0xffff ? 0xffff : items);
    zonekeeper_uci_add_device(hub()->head, hub());
  }
  morbex_exec_notify_callback(record->deviceModel, record->subDeviceId, "syncSubDevice", nullptr);
  return SERVICE_OK;
}

int routines_sensor_fast_pull(device_node_t * /*node*/, int event, void *arg) {
  service_msg_t *record = as_record(arg);
  if (event != SERVICE_EVENT_EXECUTE) {
    return SERVICE_OK;
  }
  const cJSON *list = record != nullptr ? zk_json_array(record->data, "deviceList") : nullptr;
  if (list == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_PARSE_JSON);
    return SERVICE_ERR_OTHER;
  }
  // The request replaces the whole fast-pull set, so old flags are cleared before the listed
  // sensors are set. An empty list therefore switches fast pull off everywhere, while a missing
  // one has already returned and leaves the flags alone.
  zonekeeper_traverse_device(clear_fast_pull, nullptr);
  const int n = items_to_handle(__func__, list);
  int i = 0;
  for (const cJSON *item = list->child; item != nullptr && i < n; item = item->next, ++i) {
    const char *id = cJSON_IsString(item) ? item->valuestring : nullptr;
    sensor_priv_t *p = zk_id_fits(id) ? zk_sensor_priv(zonekeeper_find_device_least_parameters(id)) : nullptr;
    if (p != nullptr) {
      p->inFastPull = 1;
    } else {
      morbex_print(1, "\nroutines_sensor_fast_pull no sensor %.64s", id != nullptr ? id : "(not a text)");
    }
  }
  return SERVICE_OK;
}

// Works on counters that testreport_tick advances: ticksSincePoll decides when a virtual sensor is
// polled again, missedReports when a Zigbee sensor is taken as silent.
int manage_subdevice_tick(int event, void * /*context*/) {
  if (event != ZK_TIMER_EXPIRED) {
    return 0;
  }
  const hub_priv_t *gw = zk_hub_priv(hub());
  if (gw == nullptr) {
    return 0;
  }
  // A non-zero wifiStatus means no connection. Returning here leaves pendingPolls as it is, so an
  // outage does not count as unanswered polls.
  if (gw->wifiStatus != 0) {
    zonekeeper_traverse_device(report_virtual_offline, nullptr);
    morbex_print(2, "\nwifi is not connect ,cancel getSensorBizData");
    return 0;
  }
  zk_json_ptr batch(cJSON_CreateArray());
  for (obj_model_head_t *head = zonekeeper_get_first_model_head(); head != nullptr;
       head = zonekeeper_get_next_model_head_by_head(head)) {
    if (std::strcmp(head->name, ZK_MODEL_HUB) == 0) {
      continue;
    }
    // d is used again to find its successor, so handlers reached from this loop must not remove it
    // from the table.
    for (device_node_t *d = zonekeeper_get_first_node(head->name); d != nullptr;
         d = zonekeeper_get_next_node_by_node(d)) {
      sensor_priv_t *p = zk_sensor_priv(d);
      if (p == nullptr) {
        continue;
      }
      if (p->isVirtual == 1) {
        // Three polls without an answer bring the counter to 3; the next tick then reports the
        // sensor offline instead of polling, and counting restarts at 0.
        if (p->pendingPolls > 2) {
          p->pendingPolls = 0;
          zk_notify_offline(head->name, d->subDeviceId, ZK_NO_VIRTUAL);
        } else if ((p->inFastPull == 1 && p->ticksSincePoll != 0) ||
                   (p->inFastPull == 0 && p->ticksSincePoll > ZK_TICKS_SINCE_POLL_MAX - 1)) {
          ++p->pendingPolls;
          p->ticksSincePoll = 0;
          if (batch != nullptr) {
            cJSON_AddItemToArray(batch.get(), cJSON_CreateString(d->subDeviceId));
          }
        }
      } else if (std::strcmp(head->name, ZK_MODEL_SENSOR) == 0 && p->missedReports > ZK_MISSED_REPORTS_MAX - 1) {
        p->missedReports = 0;
        zk_notify_offline(head->name, d->subDeviceId, 0);
      }
      // A pass adds at most one id, so testing for equality cannot miss the limit. Ten due sensors
      // go out as 4, 4 and, after the loops, 2.
      if (batch != nullptr && cJSON_GetArraySize(batch.get()) == ZK_POLL_BATCH) {
        request_from_hub("getSensorBizData", batch.get());
        batch.reset(cJSON_CreateArray());
      }
    }
  }
  if (batch != nullptr && cJSON_GetArraySize(batch.get()) > 0) {
    request_from_hub("getSensorBizData", batch.get());
  }
  return 0;
}
