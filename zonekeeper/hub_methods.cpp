// Methods of the hub model.
#include "hub_methods.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "cloud_sync.h"
#include "device_store.h"
#include "device_table.h"
#include "devices.h"
#include "iot_msgq.h"
#include "json_number.h"
#include "models.h"
#include "morbex_log.h"
#include "obj_model.h"
#include "obj_model_property.h"
#include "obj_text.h"
#include "peer_json.h"
#include "service_hooks.h"
#include "service_msg.h"
#include "service_notify.h"
#include "service_request.h"
#include "service_time.h"
#include "task_loop.h"
#include "zbnet_request.h"
#include "zk_json.h"
#include "zonekeeper_version.h"

namespace {

// Runs the hub's side of the service: each handler takes its payload from the service_msg_t
// record, checks it, and works on the device table, the stored configuration and the Zigbee
// client. Property changes are built in a fresh node and then stored over the device, so a refused
// message leaves the table as it was. The hub device holds shared state, namely the account, the
// Wi-Fi status and the sensor count, and it has to be saved again after the count changes.
// Handlers reach the sensors' own code by notify name, through the tables in models.cpp. Events a
// handler does not act on end early.
constexpr const char *ZIGBEE_COORDINATOR = "first";
constexpr const char *ACCOUNT_UNSET = "UNKNOW";
constexpr int RESET_FACTORY = 80;
constexpr int PRODUCT_TEST_START = 0;
constexpr int PRODUCT_TEST_FACTORY = 2;
constexpr int64_t REBOOT_DELAY_MS = 3000;

// Handlers get the record as an untyped pointer from the model tables. Null passes through the
// cast unchanged, so the handlers test the result before using it.
service_msg_t *as_record(void *arg) { return static_cast<service_msg_t *>(arg); }

// The hub device while it is in the table (null after a factory reset until set up again).
device_node_t *hub() { return service_gw_node(); }
// The text lies inside the hub's node, so it must not be kept across a call that stores or removes
// the hub.
const char *hub_id() { return hub() != nullptr ? hub()->subDeviceId : ""; }

// Saves the hub as it stands in the table. It is needed after adjust_sub_device_number, which
// changes the count in memory only; without a hub there is nothing to save.
void persist_hub() {
  if (device_node_t *h = hub()) {
    zonekeeper_uci_add_device(h->head, h);
  }
}

// Puts the node into the table under its model, then saves the table's entry rather than the
// argument, which callers free soon after. If the table refuses the node, nothing is saved, so the
// stored configuration does not get ahead of the table. The node must have its head set.
void store_and_persist(const device_node_t *node) {
  if (zonekeeper_add_device(node->head->name, node) == 0) {
    zonekeeper_uci_add_device(node->head, zonekeeper_find_device_safe(node->head->name, node->subDeviceId));
  }
}

// The sensor count the cloud lists; never below 0 or past the field.
void adjust_sub_device_number(int delta) {
  if (hub_priv_t *p = zk_hub_priv(hub())) {
    // Worked out in int so that the limits are applied before narrowing: a count of 0 with delta
    // -1 gives -1 and is stored as 0, while 65535 with +1 gives 65536 and is stored as 65535.
    const int n = p->subDeviceNumber + delta;
    p->subDeviceNumber = static_cast<uint16_t>(n < 0 ? 0 : (n > 0xffff ? 0xffff : n));
  }
}

// Called just before a new sensor is added, once the id is known not to be in the table, so
// updates of existing sensors still work when the table is full. The hub itself is not counted.
bool table_full(const char *func, const char *id) {
  if (zk_subdevice_count() < ZK_SUBDEVICE_MAX) {
    return false;
  }
  morbex_print(1, "\n%s---%d--- sub-device table full (%d), %s not added", func, __LINE__, ZK_SUBDEVICE_MAX, id);
  return true;
}

// Reaches notify_sync_zigbee_device by its row name. Only the hub model has a "syncSubDevice" row,
// so model and id have to be the hub's.
void sync_sub_devices(const char *model, const char *id) {
  morbex_exec_notify_callback(model, id, "syncSubDevice", nullptr);
}

hub_priv_t default_hub_priv = [] {
  hub_priv_t p{};
  obj_copy_text(p.firmVersion, ZK_VERSION, sizeof p.firmVersion);
  return p;
}();

// The hub's own device when the store holds none; its head is the registered
// "hub_ds" (looked up, so this file stays below the model tables).
void add_default_hub() {
  device_node_t node{};
  obj_copy_text(node.subDeviceId, ZK_DEFAULT_HUB_ID, OBJ_ID_LEN);
  obj_copy_text(node.another_subDeviceId, ZK_DEFAULT_HUB_ID, OBJ_ID_LEN);
  node.priv = &default_hub_priv;
  node.head = zonekeeper_get_obj_head_by_model(ZK_MODEL_HUB);
  if (node.head == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_GET_ENTRY);
    return;
  }
  zonekeeper_add_device(ZK_MODEL_HUB, static_cast<const device_node_t *>(&node));
  zonekeeper_uci_add_device(node.head, &node);
}

}  // namespace

// Timers go before the devices, because they were registered with device pointers. The global hub
// pointer is cleared right after the table, since the node it named is gone, and the pending ids
// belonged to the old account's list.
void zk_factory_reset() {
  zonekeeper_task_factory();
  zonekeeper_factory();
  p_gw_node = nullptr;
  zk_pending_clear();
}

// Adds a sensor the cloud announces, or treats the message as a status update when the sensor is
// already known. A repeated announcement therefore neither creates a second entry nor raises the
// count.
int zb_zbnet_add_device(device_node_t * /*node*/, int event, void *arg) {
  service_msg_t *record = as_record(arg);
  if (event != SERVICE_EVENT_EXECUTE || record == nullptr) {
    return SERVICE_ERR_OTHER;
  }
  const cJSON *data = record->data;
  const char *id = nullptr;
  const char *mac = nullptr;
  const char *model = zk_json_string(data, "configModel");
  // An id that does not fit its field is refused: cut, it would name another device.
  if (zk_json_id(data, "deviceId", &id) != zk_member::ok || model == nullptr ||
      zk_json_optional_id(data, "zigbeeMac", &mac) == zk_member::bad) {
    service_log_fail(__func__, SERVICE_LOG_PARSE_JSON);
    return SERVICE_ERR_OTHER;
  }
  // Only sensors are added: a second hub device would break the service.
  if (!zk_is_subdevice_model(model) || zonekeeper_get_obj_head_by_model(model) == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_GET_ENTRY);
    return SERVICE_ERR_PARAM;
  }
  // The whole message is handed on as the payload of either notification, so the sensor's handlers
  // can read further members from it.
  cJSON *payload = record->data;
  if (zonekeeper_find_device_safe(model, id) != nullptr) {
    morbex_exec_notify_callback(model, id, "notifySubdevStatusChangeFormCloude", payload);
  } else {
    if (table_full(__func__, id)) {
      return SERVICE_ERR_OTHER;
    }
    // Scratch node built by the model's constructor, so fields the message does not set start from
    // the defaults, such as isVirtual = 1.
    zk_node_ptr fresh(obj_model_gen_node(model));
    if (fresh == nullptr) {
      service_log_fail(__func__, SERVICE_LOG_GET_ENTRY);
      return SERVICE_ERR_PARAM;
    }
    obj_copy_text(fresh->subDeviceId, id, OBJ_ID_LEN);
    // The zigbeeMac member is optional: only a malformed one was refused above, so a sensor can be
    // added without it.
    obj_copy_text(fresh->another_subDeviceId, mac, OBJ_ID_LEN);
    store_and_persist(fresh.get());
    // The scratch node is finished with once stored; the notification names the device by model
    // and id instead.
    fresh.reset();
    morbex_exec_notify_callback(model, id, "notifyAddSubdeviceSuccess", payload);
    adjust_sub_device_number(+1);
  }
  // Done for known sensors too. The sync comes last so that the id list it sends already contains
  // a sensor added above.
  persist_hub();
  sync_sub_devices(record->deviceModel, record->subDeviceId);
  return SERVICE_OK;
}

// Removes a sensor everywhere: at the Zigbee side, in its own handlers, in the stored
// configuration and in the table. An unknown id is an error and changes nothing.
int zb_zbnet_del_device(device_node_t * /*node*/, int event, void *arg) {
  service_msg_t *record = as_record(arg);
  if (event != SERVICE_EVENT_EXECUTE || record == nullptr) {
    return SERVICE_OK;
  }
  const char *id = nullptr;
  if (zk_json_id(record->data, "deviceId", &id) != zk_member::ok) {
    service_log_fail(__func__, SERVICE_LOG_PARSE_JSON);
    return SERVICE_ERR_OTHER;
  }
  // The message is read for its id alone, so the search runs without a model; the model is then
  // taken from the device found.
  device_node_t *device = zonekeeper_find_device_least_parameters(id);
  if (device == nullptr) {
    return SERVICE_ERR_OTHER;
  }
  // The hub's own device is not a sensor the cloud may delete.
  if (!zk_is_subdevice_model(device->head)) {
    service_log_fail(__func__, SERVICE_LOG_GET_ENTRY);
    return SERVICE_ERR_PARAM;
  }
  // Head and Zigbee id are taken out of the node now, because the calls below end with the node
  // deleted. The head is the model's static object and outlives its devices, and id belongs to the
  // message.
  obj_model_head_t *head = device->head;
  char zigbee_id[OBJ_ID_LEN];
  obj_copy_text(zigbee_id, device->another_subDeviceId, OBJ_ID_LEN);
  morbex_print(6, "subdeviceId %s sub_node->another_subDeviceI %s", id, zigbee_id);
  node_zbnet_client_del_device_request(head->name, zigbee_id);
  // Sent while the sensor is still in the table, so its delete handler can look it up. The stored
  // copy and the table entry go only afterwards.
  morbex_exec_notify_callback(head->name, id, "notifySubdevDel", nullptr);
  zonekeeper_uci_del_device(head, id);
  zonekeeper_del_device(head->name, id);
  // The count is lowered and saved after the deletion, and the sync follows, so the Zigbee side
  // gets a list without this sensor.
  adjust_sub_device_number(-1);
  persist_hub();
  sync_sub_devices(ZK_MODEL_HUB, hub_id());
  return SERVICE_OK;
}

// Adds one device object to the array during a table walk. The hub is met in the same walk and
// skipped. A device whose object cannot be allocated is left out and the walk goes on.
void append_sensor_info(obj_model_head_t *head, device_node_t *node, void *arg) {
  auto *array = static_cast<cJSON *>(arg);
  if (array == nullptr || !zk_is_subdevice_model(head)) {
    return;
  }
  cJSON *item = cJSON_CreateObject();
  if (item == nullptr) {
    return;
  }
  cJSON_AddStringToObject(item, "deviceId", node->subDeviceId);
  cJSON_AddStringToObject(item, "deviceModel", head->name);
  obj_model_gen_device_info_playload(head, node, &item);
  // From here the array owns the object and frees it with itself.
  cJSON_AddItemToArray(array, item);
}

namespace {

// The getSubdevData device list as last printed, and the bytes it was printed from:
// the model, ids and record of every listed device in table order. The list is a
// function of those bytes alone, so while they are equal the printed text is reused
// instead of converting and printing the whole table again for every request. Each
// answer holds the printed list by reference (a raw item lent, not copied).
struct device_list_cache_t {
  std::string from;
  cJSON *list = nullptr;  // raw item of the printed list, owned here
  size_t length = 0;      // of its text
};
device_list_cache_t list_cache;

// One device's piece of the snapshot, in the order append_listed_bytes writes them.
struct listed_piece_t {
  const void *bytes;
  size_t size;
};

template <typename F>
void for_listed_pieces(const obj_model_head_t *head, const device_node_t *node, F &&f) {
  f(listed_piece_t{&head, sizeof head});
  f(listed_piece_t{node->subDeviceId, OBJ_ID_LEN});
  if (node->priv != nullptr) {
    f(listed_piece_t{node->priv, head->priv_size});
  }
}

void append_listed_bytes(obj_model_head_t *head, device_node_t *node, void *arg) {
  if (!zk_is_subdevice_model(head)) {
    return;
  }
  auto *out = static_cast<std::string *>(arg);
  for_listed_pieces(head, node, [out](listed_piece_t p) { out->append(static_cast<const char *>(p.bytes), p.size); });
}

// Compares the table with the snapshot in place (no copy of it per request).
struct listed_compare_t {
  const std::string *from;
  size_t at;
  bool equal;
};

void compare_listed_bytes(obj_model_head_t *head, device_node_t *node, void *arg) {
  auto *c = static_cast<listed_compare_t *>(arg);
  if (!c->equal || !zk_is_subdevice_model(head)) {
    return;
  }
  for_listed_pieces(head, node, [c](listed_piece_t p) {
    c->equal =
        c->equal && c->from->size() - c->at >= p.size && std::memcmp(c->from->data() + c->at, p.bytes, p.size) == 0;
    c->at += p.size;
  });
}

bool list_cache_holds() {
  if (list_cache.list == nullptr) {
    return false;
  }
  listed_compare_t c{&list_cache.from, 0, true};
  zonekeeper_traverse_device(compare_listed_bytes, &c);
  return c.equal && c.at == list_cache.from.size();
}

// The printed device list (a raw JSON array item, owned by the cache: lend it by
// reference), or null when it cannot be made.
const cJSON *device_list_printed() {
  if (list_cache_holds()) {
    return list_cache.list;
  }
  cJSON_Delete(list_cache.list);
  list_cache.list = nullptr;
  zk_json_ptr list(cJSON_CreateArray());
  if (list == nullptr) {
    return nullptr;
  }
  zonekeeper_traverse_device(append_sensor_info, list.get());
  zk_json_print_numbers(list.get());
  char *printed = cJSON_PrintUnformatted(list.get());
  if (printed == nullptr) {
    return nullptr;
  }
  list_cache.list = cJSON_CreateRaw(printed);
  list_cache.length = std::strlen(printed);
  cJSON_free(printed);
  list_cache.from.clear();
  zonekeeper_traverse_device(append_listed_bytes, &list_cache.from);
  return list_cache.list;
}

// What the answer around the list may take of one bus text: its fixed members, a
// trace id of 39 characters each escaped to six, and "total".
constexpr size_t LIST_ENVELOPE_MAX = 400;
constexpr size_t LIST_TEXT_MAX = IOT_MSGQ_DATA_MAX - 1 - LIST_ENVELOPE_MAX;

// A list too long for one bus text: the devices from first on that fit one, in table
// order; *total counts them all. The bridge cuts it further to one frame.
cJSON *device_list_window(int first, int *total) {
  zk_json_ptr all(cJSON_CreateArray());
  cJSON *window = cJSON_CreateArray();
  if (all == nullptr || window == nullptr) {
    cJSON_Delete(window);
    return nullptr;
  }
  zonekeeper_traverse_device(append_sensor_info, all.get());
  zk_json_print_numbers(all.get());  // each item is printed twice: measured, then sent
  *total = cJSON_GetArraySize(all.get());
  size_t used = 2;  // []
  for (int i = first; i < *total; ++i) {
    cJSON *item = cJSON_DetachItemFromArray(all.get(), first);
    char *printed = cJSON_PrintUnformatted(item);
    const size_t need = printed != nullptr ? std::strlen(printed) + (used > 2 ? 1 : 0) : LIST_TEXT_MAX;
    cJSON_free(printed);
    if (used + need > LIST_TEXT_MAX) {
      cJSON_Delete(item);
      break;
    }
    used += need;
    cJSON_AddItemToArray(window, item);
  }
  return window;
}

}  // namespace

int zb_zbnet_get_device_info(device_node_t * /*node*/, int event, void *arg) {
  service_msg_t *record = as_record(arg);
  if (event != SERVICE_EVENT_EXECUTE || record == nullptr) {
    return SERVICE_OK;
  }
  zk_json_ptr answer(cJSON_CreateObject());
  cJSON *result = cJSON_CreateObject();
  const cJSON *printed = device_list_printed();
  int total = -1;
  bool listed = false;
  if (result != nullptr && printed != nullptr && list_cache.length > LIST_TEXT_MAX) {
    // Paged from the request's "index"; "total" tells the bridge it starts there.
    int first = 0;
    zk_json_int(record->data, "index", &first);
    cJSON *window = device_list_window(first < 0 ? 0 : first, &total);
    listed = window != nullptr && cJSON_AddItemToObject(result, "deviceList", window);
    if (!listed) {
      cJSON_Delete(window);
    }
  } else if (result != nullptr && printed != nullptr) {
    // The cached text goes out exactly as printed, lent to this answer only.
    listed = cJSON_AddItemReferenceToObject(result, "deviceList", const_cast<cJSON *>(printed));
  }
  if (answer == nullptr || !listed) {
    cJSON_Delete(result);
    service_log_fail(__func__, SERVICE_LOG_CREATE_JSON);
    return SERVICE_ERR_PARAM;
  }
  if (total >= 0) {
    cJSON_AddNumberToObject(result, "total", total);
  }
  cJSON_AddStringToObject(answer.get(), "traceId", record->traceId);
  cJSON_AddNumberToObject(answer.get(), "code", 0);
  cJSON_AddStringToObject(answer.get(), "method", "getSubdevData");
  cJSON_AddItemToObject(answer.get(), "result", result);
  send_ack_msg(answer.get());
  morbex_exec_request_callback(record->deviceModel, record->subDeviceId, "getSensorIdList", nullptr);
  return SERVICE_OK;
}

int zb_zbnet_reset(device_node_t * /*node*/, int event, void *arg) {
  service_msg_t *record = as_record(arg);
  if (event != SERVICE_EVENT_EXECUTE || record == nullptr) {
    return SERVICE_OK;
  }
  int type = 0;
  if (!zk_json_int(record->data, "resetType", &type)) {
    service_log_fail(__func__, SERVICE_LOG_PARSE_JSON);
    return SERVICE_ERR_OTHER;
  }
  // Types 5 and 10 are refused with an error, while other values besides 80 are accepted without
  // any action: 5 returns SERVICE_ERR_OTHER, 7 returns SERVICE_OK, and only 80 goes on to the
  // reset.
  if (type == 5 || type == 10) {
    return SERVICE_ERR_OTHER;
  }
  if (type != RESET_FACTORY) {
    return SERVICE_OK;
  }
  zk_factory_reset();
  node_zbnet_client_factory_request(ZK_MODEL_HUB, ZIGBEE_COORDINATOR);
  morbex_print(6, "%s---%d--- system will reboot after 3s ", __func__, __LINE__);
  service_sleep_ms(REBOOT_DELAY_MS);
  zonekeeper_uci_flush();  // nothing held back may be lost to the reboot
  // If the reboot takes effect, the lines below no longer matter. If the command returns and the
  // service lives on, its status is logged and the hub is set up again.
  const int rc = std::system("reboot");
  morbex_print(rc == 0 ? 6 : 1, "reboot command ran (status %d)", rc);
  // Still running (a reboot that failed, or the simulator's): work on from the factory state.
  zk_hub_device_setup();
  return SERVICE_OK;
}

// Serves both "adjustTempUnit" and "adjustSensorTempUnit". The change is first worked out in a
// scratch node, then sent to the sensor and stored. The hub's own id is refused, because the node
// is made for sensor models only.
int gw_adjust_temp_unit(device_node_t * /*node*/, int event, void *arg) {
  service_msg_t *record = as_record(arg);
  if (event != SERVICE_EVENT_EXECUTE || record == nullptr) {
    return SERVICE_OK;
  }
  const char *id = nullptr;
  if (zk_json_id(record->data, "deviceId", &id) != zk_member::ok) {
    service_log_fail(__func__, SERVICE_LOG_PARSE_JSON);
    return SERVICE_ERR_OTHER;
  }
  device_node_t *device = zonekeeper_find_device_least_parameters(id);
  zk_node_ptr fresh(device != nullptr && zk_is_subdevice_model(device->head) ? obj_model_gen_node(device->head->name)
                                                                             : nullptr);
  if (fresh == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_GET_ENTRY);
    return SERVICE_ERR_PARAM;
  }
  // Only a result of 0 sends and stores anything; otherwise the request still ends with
  // SERVICE_OK.
  if (zk_apply_peer_json(device, record->data, fresh.get()) == 0) {
    cJSON_DeleteItemFromObjectCaseSensitive(record->data, "deviceId");  // id points into data: not used after
    // The Zigbee side knows the sensor by its other id, passed separately, which is why the
    // cloud's deviceId was taken out of the data. The node is read here, before the store below
    // replaces its contents.
    zbnet_set_zb_temp_unit(device->head->name, device->another_subDeviceId, record->data);
    store_and_persist(fresh.get());
  }
  return SERVICE_OK;
}

// Sends the Zigbee side the ids of the sensors it should know, together with the account. Only the
// ZK_MODEL_SENSOR list is walked, so the thermostat's built-in sensor is not included.
int notify_sync_zigbee_device(device_node_t * /*node*/, void *arg) {
  service_msg_t *record = as_record(arg);
  if (record == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_NULL_PARAM);
    return SERVICE_ERR_OTHER;
  }
  zk_json_ptr params(cJSON_CreateObject());
  cJSON *ids = cJSON_CreateArray();
  if (params == nullptr || ids == nullptr) {
    cJSON_Delete(ids);
    service_log_fail(__func__, SERVICE_LOG_CREATE_JSON);
    return SERVICE_ERR_PARAM;
  }
  for (device_node_t *d = zonekeeper_get_first_node(ZK_MODEL_SENSOR); d != nullptr;
       d = zonekeeper_get_next_node_by_node(d)) {
    cJSON_AddItemToArray(ids, cJSON_CreateString(d->another_subDeviceId));
  }
  // Stays empty when there is no hub device; the list is sent all the same.
  char account[sizeof hub_priv_t::accountId] = "";
  if (const hub_priv_t *p = zk_hub_priv(hub())) {
    obj_copy_text(account, p->accountId, sizeof account);
  }
  cJSON_AddItemToObject(params.get(), "deviceIdList", ids);
  cJSON_AddStringToObject(params.get(), "accountId", account);
  zbnet_sync_device(record->deviceModel, ZIGBEE_COORDINATOR, params.get());
  return SERVICE_OK;
}

int notify_product_info(device_node_t * /*node*/, void * /*record*/) {
  zk_json_ptr scratch(cJSON_CreateObject());
  return scratch != nullptr ? SERVICE_OK : SERVICE_ERR_OTHER;
}

// Handles the whole life of "reqWifiInfo": the execute event sends the request, and the answer
// event leaves the switch and creates or refreshes the built-in sensor. syc_account_info also
// calls it directly with the answer event, so it has to cope with payloads that carry no cid.
int morbex_wifi_get_Cid(device_node_t * /*node*/, int event, void *arg) {
  service_msg_t *record = as_record(arg);
  switch (event) {
    case SERVICE_EVENT_EXECUTE: {
      if (record == nullptr) {
        service_log_fail(__func__, SERVICE_LOG_NULL_PARAM);
        return SERVICE_ERR_PARAM;
      }
      zk_json_ptr request(cJSON_CreateObject());
      cJSON *data = cJSON_CreateObject();
      if (request == nullptr || data == nullptr) {
        cJSON_Delete(data);
        service_log_fail(__func__, SERVICE_LOG_CREATE_JSON);
        return SERVICE_ERR_PARAM;
      }
      // Method and trace id come from the request record, and the data object is empty because the
      // request has no parameters.
      cJSON_AddStringToObject(request.get(), "method", record->service);
      cJSON_AddStringToObject(request.get(), "traceId", record->traceId);
      cJSON_AddItemToObject(request.get(), "data", data);
      send_report_msg(request.get());
      return SERVICE_OK;
    }
    case SERVICE_EVENT_DONE_ANSWER:
    case SERVICE_EVENT_DONE_TIMEOUT:
      morbex_print(6, "last time in %s request", __func__);
      return SERVICE_OK;
    case SERVICE_EVENT_ANSWER:
      break;
    default:
      return SERVICE_OK;
  }
  const cJSON *payload = record != nullptr ? record->result : nullptr;
  const char *cid = nullptr;
  if (payload == nullptr || zk_json_id(payload, "cid", &cid) != zk_member::ok) {
    service_log_fail(__func__, SERVICE_LOG_NULL_PARAM);
    return SERVICE_ERR_PARAM;
  }
  const char *model = zk_json_string(payload, "configModel");
  if (model == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_PARSE_JSON);
    return SERVICE_ERR_OTHER;
  }
  // A model other than the two sensor models gives no node, so the payload cannot create a second
  // hub.
  zk_node_ptr fresh(zk_is_subdevice_model(model) ? obj_model_gen_node(model) : nullptr);
  zk_json_ptr props(cJSON_CreateObject());
  if (fresh == nullptr || props == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_GET_ENTRY);
    return SERVICE_ERR_PARAM;
  }
  obj_copy_text(fresh->subDeviceId, cid, OBJ_ID_LEN);
  // The built-in sensor has no Zigbee-side id of its own: its device messages
  // (reportLocalSensorData) name it by the cloud id, so that is its other id too.
  obj_copy_text(fresh->another_subDeviceId, cid, OBJ_ID_LEN);
  cJSON_AddNumberToObject(props.get(), "virtual", 0);
  cJSON_AddNumberToObject(props.get(), "onlineStatus", 1);
  cJSON_AddNumberToObject(props.get(), "masterSensor", 1);
  cJSON_AddStringToObject(props.get(), "connectionStatus", "online");
  // A known sensor is only refreshed. Its deviceName is left out of the properties, so a name
  // given to it since is not overwritten by the default one below.
  if (device_node_t *device = zonekeeper_find_device_safe(model, cid)) {
    cJSON_AddNumberToObject(props.get(), "battery", 100);
    if (obj_model_get_chang_device_property(device, props.get(), nullptr, fresh.get()) == 0) {
      // Checked again after the property call, since a device stored with an empty second id could
      // not be found by its local messages.
      if (fresh->another_subDeviceId[0] == '\0') {
        obj_copy_text(fresh->another_subDeviceId, cid, OBJ_ID_LEN);
      }
      store_and_persist(fresh.get());
    }
    return SERVICE_OK;
  }
  if (table_full(__func__, cid)) {
    return SERVICE_ERR_OTHER;
  }
  cJSON_AddStringToObject(props.get(), "deviceName", "localSensor");
  obj_model_parse_device_property(model, props.get(), fresh.get());
  store_and_persist(fresh.get());
  // Only the branch for a new sensor gets here, so answers that repeat the same cid leave the
  // count alone. persist_hub below saves it.
  adjust_sub_device_number(+1);
  // cid may point into the payload; the notification reads it during the call only.
  char id[OBJ_ID_LEN];
  obj_copy_text(id, cid, OBJ_ID_LEN);
  morbex_exec_notify_callback(model, id, "notifyAddSubdeviceSuccess", const_cast<cJSON *>(payload));
  persist_hub();
  return SERVICE_OK;
}

// Shared by three subscriptions that carry account or Wi-Fi members. It compares the hub before
// and after the message and acts on the differences: a new account, a lost link or a restored
// link.
int syc_account_info(device_node_t *node, int event, void *arg) {
  service_msg_t *record = as_record(arg);
  if (record == nullptr || (event != SERVICE_EVENT_EXECUTE && event != SERVICE_EVENT_ANSWER)) {
    service_log_fail(__func__, SERVICE_LOG_NULL_PARAM);
    return SERVICE_ERR_OTHER;
  }
  if (event == SERVICE_EVENT_EXECUTE) {
    // Puts a pushed message where an answer would be, because both the call below and the rest of
    // this function read result.
    record->result = record->data;
  }
  // The payload may carry the thermostat sensor's "cid" and "configModel".
  morbex_wifi_get_Cid(node, SERVICE_EVENT_ANSWER, record);
  const cJSON *payload = record->result;
  if (payload == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_NULL_PARAM);
    return SERVICE_ERR_OTHER;
  }
  device_node_t *gw = hub();
  zk_node_ptr fresh(gw != nullptr ? obj_model_gen_node(ZK_MODEL_HUB) : nullptr);
  if (fresh == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_GET_ENTRY);
    return SERVICE_ERR_PARAM;
  }
  // A result other than 0 means there is nothing to store, so none of the follow-up actions run.
  if (zk_apply_peer_json(gw, payload, fresh.get()) != 0) {
    return SERVICE_OK;
  }
  // Both records are compared before the store: was lies in the table entry about to be replaced,
  // and now lies in the scratch node freed after it. Only the three flags are used later.
  const hub_priv_t *was = zk_hub_priv(gw);
  const hub_priv_t *now = zk_hub_priv(fresh.get());
  const bool account_changed = std::strncmp(was->accountId, now->accountId, sizeof was->accountId) != 0;
  // A wifiStatus of 0 means connected. Going from 0 to 3 is a lost link and from 3 to 0 a restored
  // one, while 3 to 1 is neither, so a change between two failure states repeats nothing.
  const bool link_down = now->wifiStatus != 0 && was->wifiStatus == 0;
  const bool link_back = now->wifiStatus == 0 && was->wifiStatus != 0;
  // Stored first: the requests below read the account id from the hub device.
  store_and_persist(fresh.get());
  fresh.reset();
  // Looked up again because the store may have replaced the node that gw pointed to.
  gw = hub();
  if (account_changed) {
    node_zbnet_client_del_device_request(ZK_MODEL_HUB, gw->subDeviceId);
    morbex_exec_request_callback(ZK_MODEL_HUB, gw->subDeviceId, "getSensorIdList", nullptr);
  }
  if (link_down) {
    // Virtual sensors get their readings from the cloud, so without Wi-Fi they count as offline;
    // Zigbee sensors are not reported.
    zonekeeper_traverse_device(report_virtual_offline, nullptr);
    node_zbnet_client_close_net_request(ZK_MODEL_HUB, gw->subDeviceId);
  } else if (link_back) {
    sync_sub_devices(ZK_MODEL_HUB, gw->subDeviceId);
    morbex_exec_request_callback(ZK_MODEL_HUB, gw->subDeviceId, "getSensorIdList", nullptr);
  }
  return SERVICE_OK;
}

// Accepts the status as a pushed message or as an answer and picks the matching member of the
// record. Values other than 0 and 2 are accepted without any action.
int product_test_status(device_node_t * /*node*/, int event, void *arg) {
  service_msg_t *record = as_record(arg);
  const cJSON *payload = record == nullptr                ? nullptr
                         : event == SERVICE_EVENT_EXECUTE ? record->data
                         : event == SERVICE_EVENT_ANSWER  ? record->result
                                                          : nullptr;
  int status = 0;
  if (!zk_json_int(payload, "productTestStatus", &status)) {
    service_log_fail(__func__, SERVICE_LOG_NULL_PARAM);
    return SERVICE_ERR_OTHER;
  }
  if (status == PRODUCT_TEST_START) {
    morbex_print(6, "start test produce");
    const service_timer_name_t net = service_timer_name(ZK_MODEL_HUB, hub_id(), "manage NonSenseNet");
    // Stops the 180 s device-list push during the test. The name has to be built exactly as in
    // zk_hub_device_setup, which is also what starts the timer again.
    zonekeeper_task_del_timer(net.text);
    zbnet_produce_zigbee(ZK_MODEL_HUB, ZIGBEE_COORDINATOR, nullptr);
  } else if (status == PRODUCT_TEST_FACTORY) {
    node_zbnet_client_factory_request(ZK_MODEL_HUB, ZIGBEE_COORDINATOR);
    zk_factory_reset();
    zk_hub_device_setup();  // no reboot follows: the service works on from the factory state
  }
  return SERVICE_OK;
}

// After a restart of the co-processor it is sent the sensor list again, and its Zigbee sensors are
// reported offline and virtual. The message's own members, such as the Zigbee version or channel,
// then go into the hub record.
int ncp_restart(device_node_t * /*node*/, int event, void *arg) {
  service_msg_t *record = as_record(arg);
  if (event != SERVICE_EVENT_EXECUTE || record == nullptr) {
    return SERVICE_OK;
  }
  sync_sub_devices(record->deviceModel, record->subDeviceId);
  zonekeeper_traverse_device(mark_zigbee_sensors_virtual, nullptr);
  device_node_t *gw = hub();
  zk_node_ptr fresh(gw != nullptr ? obj_model_gen_node(ZK_MODEL_HUB) : nullptr);
  if (fresh == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_GET_ENTRY);
    return SERVICE_ERR_PARAM;
  }
  if (zk_apply_peer_json(gw, record->data, fresh.get()) == 0) {
    store_and_persist(fresh.get());
  }
  return SERVICE_OK;
}

// Repeats the device list to the Zigbee side, but only while Wi-Fi is up and an account is known.
// Events other than expiry are ignored, as the timer has no context to free.
int manage_nonsense_net_tick(int event, void * /*context*/) {
  if (event != ZK_TIMER_EXPIRED) {
    return 0;
  }
  const hub_priv_t *p = zk_hub_priv(hub());
  if (p == nullptr) {
    return 0;
  }
  if (p->wifiStatus != 0) {
    morbex_print(2, "\nwifi is not connect ,cancel open-zigbee net");
    return 0;
  }
  char account[sizeof p->accountId];
  obj_copy_text(account, p->accountId, sizeof account);
  // No account is either an empty text or the placeholder, which must match the stored spelling
  // exactly.
  if (account[0] != '\0' && std::strcmp(account, ACCOUNT_UNSET) != 0) {
    sync_sub_devices(ZK_MODEL_HUB, hub_id());
  }
  return 0;
}

void zk_hub_device_setup() {
  p_gw_node = zonekeeper_get_first_node(ZK_MODEL_HUB);
  if (p_gw_node != nullptr) {
    morbex_print(6, "p_gw_node->another_subDeviceId is %s", p_gw_node->another_subDeviceId);
    morbex_print(6, "p_gw_node->subDeviceId is %s", p_gw_node->subDeviceId);
    if (std::strncmp(p_gw_node->another_subDeviceId, p_gw_node->subDeviceId, OBJ_ID_LEN) != 0) {
      // A hub whose two ids differ is mended and kept: adding the default device
      // beside it would leave two hub devices.
      obj_copy_text(p_gw_node->another_subDeviceId, p_gw_node->subDeviceId, OBJ_ID_LEN);
      zonekeeper_uci_add_device(p_gw_node->head, p_gw_node);
    }
  } else {
    add_default_hub();
  }
  p_gw_node = zonekeeper_get_first_node(ZK_MODEL_HUB);
  hub_priv_t *hub = zk_hub_priv(p_gw_node);
  if (hub == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_GET_ENTRY);
    return;
  }
  obj_copy_text(hub->firmVersion, ZK_VERSION, sizeof hub->firmVersion);
  const service_timer_name_t manage = service_timer_name(ZK_MODEL_HUB, p_gw_node->subDeviceId, "manage subdevice");
  if (zonekeeper_task_add_timer(manage.text, ZK_MANAGE_TICK_MS, ZK_MANAGE_TICK_MS, p_gw_node, manage_subdevice_tick,
                                nullptr) == 0) {
    service_log_fail(__func__, SERVICE_LOG_ADD_TIMER);
  }
  const service_timer_name_t net = service_timer_name(ZK_MODEL_HUB, p_gw_node->subDeviceId, "manage NonSenseNet");
  if (zonekeeper_task_add_timer(net.text, ZK_NONSENSE_NET_TICK_MS, ZK_NONSENSE_NET_TICK_MS, p_gw_node,
                                manage_nonsense_net_tick, nullptr) == 0) {
    service_log_fail(__func__, SERVICE_LOG_ADD_TIMER);
  }
  morbex_exec_request_callback(ZK_MODEL_HUB, p_gw_node->subDeviceId, "reqWifiInfo", nullptr);
}
