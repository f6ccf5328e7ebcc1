// A miniature bus service written the way zonekeeper is built, with nothing but the
// platform's and the framework's own names: its task and bus glue, a hub model and a
// sensor model declared as constant rows, registration that loads the stored devices,
// a downstream dispatcher with a server step and a tracking step, requests with
// time-outs and notifications. It runs against a real broker; a plain MQTT peer plays
// the bridge (it hears queue 11 and talks to queue 2).
// HUB_TIME_SCALE=3: the start-up reqWifiInfo request times out after one second.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <array>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device_store.h"
#include "device_table.h"
#include "hub_broker_fixture.h"
#include "hub_bus_probe.h"
#include "iot_msgq.h"
#include "morbex_log.h"
#include "obj_model.h"
#include "obj_model_property.h"
#include "service_hooks.h"
#include "service_msg.h"
#include "service_notify.h"
#include "service_request.h"
#include "service_runtime.h"
#include "task_loop.h"

namespace {

// What the test watches of the service: the events its request entries saw.
std::mutex log_mu;
std::condition_variable log_cv;
// Filled by the request entries and read by the test, both under log_mu.
std::vector<std::string> entry_log;

void log_entry(const std::string &e) {
  {
    // The inner block drops the lock before notify_all, so a woken waiter does not run straight
    // into a mutex that is still held.
    std::lock_guard<std::mutex> g(log_mu);
    entry_log.push_back(e);
  }
  log_cv.notify_all();
}

// ---- the service ---------------------------------------------------------------

constexpr const char *HUB_MODEL = "hub_ds";
constexpr const char *SENSOR_MODEL = "ZK_BT_SNR_QRN-BD307E-XNA_NA";
// default_hub_node repeats this text as literals, because a char array member cannot be
// initialised from another array. Keep them the same: a test looks up the stored default hub by
// this constant.
constexpr char DEFAULT_HUB_ID[] = "HUB_DEFAULT_0000000000000000000001";
static_assert(sizeof DEFAULT_HUB_ID == 35, "34 characters");
// Size in bytes of the hub's private block. The constants below are byte offsets into such a
// block, and a property must end inside it: accountId starts at 39 and takes 30 bytes, so it ends
// before 69, well within 388.
constexpr uint16_t HUB_PRIV_SIZE = 388;
constexpr uint16_t SENSOR_PRIV_SIZE = 240;
constexpr int HUB_FIRM_VERSION = 6;
constexpr int HUB_ACCOUNT_ID = 39;
constexpr int SENSOR_TICKS_SINCE_POLL = 2;
constexpr int SENSOR_VIRTUAL = 4;
constexpr int SENSOR_ONLINE = 5;
constexpr int SENSOR_CONNECTION = 21;

// Returns a char pointer so that the offset constants count in bytes.
char *priv_of(const device_node_t *node) { return static_cast<char *>(node->priv); }

// Callers pass their own __func__ and __LINE__, so the log line names the place that failed and
// not this helper.
void fail(const char *func, int line, const char *message) { morbex_print(1, "\n%s---%d--- %s", func, line, message); }

// calloc leaves the text properties as empty strings, which is why accountId is sent as "" until
// something sets it. Byte 5 starts as 1, as it does in default_hub_priv. When memory runs out the
// caller gets null.
void *hub_constructor() {
  auto *priv = static_cast<char *>(std::calloc(1, HUB_PRIV_SIZE));
  if (priv != nullptr) {
    priv[5] = 1;
  }
  return priv;
}

// A new sensor starts as virtual and with everything else but the tick count at zero. The test
// that adds snr-2 sees this in its report: virtual 1, onlineStatus 0, battery 0.
void *sensor_constructor() {
  auto *priv = static_cast<char *>(std::calloc(1, SENSOR_PRIV_SIZE));
  if (priv != nullptr) {
    priv[SENSOR_TICKS_SINCE_POLL] = 1;
    priv[SENSOR_VIRTUAL] = 1;
  }
  return priv;
}

void free_priv(void *priv) { std::free(priv); }
int hub_hook() { return 0; }

// The handlers are declared ahead because the constant rows need their addresses before the bodies
// appear.
int get_device_info(device_node_t *node, int event, void *arg);
int add_device(device_node_t *node, int event, void *arg);
int wifi_get_cid(device_node_t *node, int event, void *arg);
int get_sensor_list_id(device_node_t *node, int event, void *arg);
int sync_zigbee_device(device_node_t *node, void *arg);
int sensor_add_notify(device_node_t *node, void *arg);

// A row gives the name, a second name or null, the type, a flag, the byte offset and the size. The
// ranges must not overlap: firmVersion takes bytes 6 to 35, wifiStatus byte 38, and accountId
// bytes 39 to 68.
constexpr std::array<obj_model_property_t, 3> hub_properties = {{
    {"firmVersion", nullptr, OBJ_TYPE_TEXT, 0, HUB_FIRM_VERSION, 30},
    {"wifiStatus", "status", OBJ_TYPE_UINT, 0, 38, 1},
    {"accountId", nullptr, OBJ_TYPE_TEXT, 0, HUB_ACCOUNT_ID, 30},
}};
// The last column decides whether server_step sends the reply. It is 0 for getSubdevData, whose
// handler builds its own answer, and 1 for addSensorNotify, which relies on reply_err_ack. With a
// 1 in the first row the peer would get two answers.
constexpr std::array<obj_model_server_t, 2> hub_servers = {{
    {"getSubdevData", get_device_info, 0, 0},
    {"addSensorNotify", add_device, 0, 1},
}};
constexpr std::array<obj_model_notify_t, 1> hub_notifies = {{{"syncSubDevice", sync_zigbee_device}}};
// Time-outs in seconds, divided by the time scale of 3: reqWifiInfo expires after 1 s,
// getSensorIdList after about 3.3 s. A test that answers getSensorIdList has to do so within that
// time.
constexpr std::array<obj_model_request_t, 2> hub_requests = {{
    {"getSensorIdList", get_sensor_list_id, 10},
    {"reqWifiInfo", wifi_get_cid, 3},
}};

// The fourth column selects what goes into a device payload: the four rows with 1 appear in the
// expected answers, connectionStatus with 0 does not, though it is stored on disk. The second name
// is accepted on input, so "temp":68 sets tempInF.
constexpr std::array<obj_model_property_t, 5> sensor_properties = {{
    {"virtual", nullptr, OBJ_TYPE_UINT, 1, SENSOR_VIRTUAL, 1},
    {"onlineStatus", nullptr, OBJ_TYPE_UINT, 1, SENSOR_ONLINE, 1},
    {"tempInF", "temp", OBJ_TYPE_DOUBLE, 1, 8, 8},
    {"battery", nullptr, OBJ_TYPE_UINT, 1, 20, 1},
    {"connectionStatus", nullptr, OBJ_TYPE_TEXT, 0, SENSOR_CONNECTION, 30},
}};
constexpr std::array<obj_model_notify_t, 1> sensor_notifies = {{{"notifyAddSubdeviceSuccess", sensor_add_notify}}};

// The row counts are not set here; link_model fills them in at registration. The constructor and
// free_priv belong together, since one uses calloc and the other free.
obj_model_head_t hub_head = {
    .priv_size = HUB_PRIV_SIZE,
    .name = HUB_MODEL,
    .property = hub_properties.data(),
    .server = hub_servers.data(),
    .notify = hub_notifies.data(),
    .request = hub_requests.data(),
    .hook_a = hub_hook,
    .hook_b = hub_hook,
    .ops_pair = {hub_constructor, free_priv},
};

// A sensor has neither server nor request rows, so register_sensor_model passes 0 for both counts.
obj_model_head_t sensor_head = {
    .priv_size = SENSOR_PRIV_SIZE,
    .name = SENSOR_MODEL,
    .property = sensor_properties.data(),
    .notify = sensor_notifies.data(),
    .hook_b = hub_hook,
    .ops_pair = {sensor_constructor, free_priv},
};

// Byte 5 matches what hub_constructor sets, and the characters from byte 6, HUB_FIRM_VERSION,
// spell "1.1.71". The remaining bytes are zero, which also ends that text.
char default_hub_priv[HUB_PRIV_SIZE] = {0, 0, 0, 0, 0, 1, '1', '.', '1', '.', '7', '1'};
// Its priv is a static array, so this node must not end up in free_priv. It serves as a template:
// the table is given it once, and p_gw_node is then fetched from the table.
const device_node_t default_hub_node = {
    .subDeviceId = "HUB_DEFAULT_0000000000000000000001",
    .another_subDeviceId = "HUB_DEFAULT_0000000000000000000001",
    .priv = default_hub_priv,
    .head = &hub_head,
};

// The length goes unused because the text ends in a zero. The three bus functions send in the same
// way and differ in the line they log.
int ack_to_bus(const char *text, int /*length*/) {
  morbex_print(6, "ack body:\r\n %s ", text);
  return iot_msgq_send(text);
}
int report_to_bus(const char *text, int /*length*/) {
  morbex_print(6, "report body: \r\n %s", text);
  return iot_msgq_send(text);
}
int zbnet_to_bus(const char *text, int /*length*/) {
  morbex_print(6, "send body: \r\n %s", text);
  return iot_msgq_send(text);
}

// {"method": method, "traceId": traceId, "data": data}; data is taken over.
int send_request(const service_msg_t *record, cJSON *data) {
  cJSON *msg = cJSON_CreateObject();
  // Either object may be null here. cJSON_Delete accepts null, so both can be deleted without
  // asking which one failed, and data is used up on this path too.
  if (msg == nullptr || data == nullptr) {
    cJSON_Delete(msg);
    cJSON_Delete(data);
    fail(__func__, __LINE__, "create json fail");
    return SERVICE_ERR_PARAM;
  }
  cJSON_AddItemToObject(msg, "method", cJSON_CreateString(record->service));
  cJSON_AddItemToObject(msg, "traceId", cJSON_CreateString(record->traceId));
  cJSON_AddItemToObject(msg, "data", data);
  send_report_msg(msg);
  // Sending does not consume the tree, so it is deleted here, and data goes with it because the
  // message owns it by now.
  cJSON_Delete(msg);
  return 0;
}

// The record is touched for event 1 alone, since the closing events come with a null arg. No test
// answers this request, so the log reads 1, 3, 6.
int wifi_get_cid(device_node_t * /*node*/, int event, void *arg) {
  log_entry("reqWifiInfo " + std::to_string(event));
  if (event == SERVICE_EVENT_EXECUTE) {
    return send_request(static_cast<service_msg_t *>(arg), cJSON_CreateObject());
  }
  return 0;
}

int get_sensor_list_id(device_node_t *node, int event, void *arg) {
  auto *record = static_cast<service_msg_t *>(arg);
  if (event == SERVICE_EVENT_EXECUTE) {
    log_entry("getSensorIdList 1");
    cJSON *data = cJSON_CreateObject();
    cJSON_AddItemToObject(data, "accountId", cJSON_CreateString(priv_of(node) + HUB_ACCOUNT_ID));
    return send_request(record, data);
  }
  if (event == SERVICE_EVENT_ANSWER) {
    // The result belongs to the message being dispatched and is gone after the dispatch, so the
    // text is taken now. When deviceIdList is absent, printing null gives null and the log says
    // "none".
    const cJSON *ids = cJSON_GetObjectItem(record->result, "deviceIdList");
    char *text = cJSON_PrintUnformatted(ids);
    log_entry(std::string("getSensorIdList 2 ") + (text != nullptr ? text : "none"));
    cJSON_free(text);
    // Returning 0 accepts the answer; track_step then deletes the timer. Any other value would
    // leave the request pending.
    return 0;
  }
  // Events that close a request arrive here, possibly without a record, so just the number is
  // used.
  log_entry("getSensorIdList " + std::to_string(event));
  return 0;
}

void append_sensor_info(obj_model_head_t *head, device_node_t *node, void *arg) {
  // The traversal is not limited to one model, so the hub has to be filtered out by name.
  if (std::strcmp(head->name, SENSOR_MODEL) != 0) {
    return;
  }
  cJSON *item = cJSON_CreateObject();
  cJSON_AddItemToObject(item, "deviceId", cJSON_CreateString(node->subDeviceId));
  cJSON_AddItemToObject(item, "deviceModel", cJSON_CreateString(head->name));
  // item already exists, so the properties are added behind deviceId and deviceModel. The expected
  // answer text depends on that order. In sensor_add_notify the pointer starts as null, and the
  // ids come last.
  obj_model_gen_device_info_playload(head, node, &item);
  cJSON_AddItemToArray(static_cast<cJSON *>(arg), item);
}

int get_device_info(device_node_t * /*node*/, int event, void *arg) {
  auto *record = static_cast<service_msg_t *>(arg);
  if (event != SERVICE_EVENT_EXECUTE) {
    return 0;
  }
  cJSON *list = cJSON_CreateArray();
  // The callback appends to list through its arg, so list must not be handed over to result before
  // its pointer has been used here; after that result owns it.
  zonekeeper_traverse_device(append_sensor_info, list);
  cJSON *result = cJSON_CreateObject();
  cJSON_AddItemToObject(result, "deviceList", list);
  cJSON *answer = cJSON_CreateObject();
  cJSON_AddItemToObject(answer, "traceId", cJSON_CreateString(record->traceId));
  cJSON_AddItemToObject(answer, "code", cJSON_CreateNumber(0));
  cJSON_AddItemToObject(answer, "method", cJSON_CreateString("getSubdevData"));
  cJSON_AddItemToObject(answer, "result", result);
  send_ack_msg(answer);
  cJSON_Delete(answer);
  // The answer is already out when the hub's own request starts. The value returned goes back
  // through server_step, but with the row's ack at 0 it is not sent to the peer.
  return morbex_exec_request_callback(record->deviceModel, record->subDeviceId, "getSensorIdList", nullptr);
}

// Adds the sensor to the table and to the store, then raises two notifications. They run before
// this method returns, so the report and the zigbee push leave before server_step sends the ack.
// Their order on the bus is report, push, ack.
int add_device(device_node_t * /*node*/, int event, void *arg) {
  auto *record = static_cast<service_msg_t *>(arg);
  if (event != SERVICE_EVENT_EXECUTE) {
    return SERVICE_ERR_OTHER;
  }
  const cJSON *id = cJSON_GetObjectItem(record->data, "deviceId");
  const cJSON *model = cJSON_GetObjectItem(record->data, "configModel");
  // cJSON_GetObjectItem gives null for a null object or an absent member, and
  // cJSON_IsString(nullptr) is false, so this one check also covers a message whose data is no
  // object.
  if (!cJSON_IsString(id) || !cJSON_IsString(model)) {
    fail(__func__, __LINE__, "parse json fail");
    return SERVICE_ERR_OTHER;
  }
  obj_model_head_t *head = zonekeeper_get_obj_head_by_model(model->valuestring);
  device_node_t *sensor = head != nullptr ? obj_model_gen_node(model->valuestring) : nullptr;
  if (sensor == nullptr) {
    fail(__func__, __LINE__, "get entry fail");
    return SERVICE_ERR_PARAM;
  }
  std::snprintf(sensor->subDeviceId, sizeof sensor->subDeviceId, "%s", id->valuestring);
  // The mac is optional; without it another_subDeviceId stays as obj_model_gen_node left it.
  const cJSON *mac = cJSON_GetObjectItem(record->data, "zigbeeMac");
  if (cJSON_IsString(mac)) {
    std::snprintf(sensor->another_subDeviceId, sizeof sensor->another_subDeviceId, "%s", mac->valuestring);
  }
  zonekeeper_add_device(model->valuestring, sensor);
  zonekeeper_uci_add_device(head, sensor);
  // From here the new sensor is reached by its id through the table, and the local node is no
  // longer needed.
  obj_model_free_node(sensor);
  // The payload is lent as the record's result, so sensor_add_notify can pick properties such as
  // "temp" out of the original request data.
  morbex_exec_notify_callback(model->valuestring, id->valuestring, "notifyAddSubdeviceSuccess", record->data);
  // The result of the push becomes the method's result and so the code in the ack, 0 when the hub
  // handler ran.
  return morbex_exec_notify_callback(record->deviceModel, record->subDeviceId, "syncSubDevice", nullptr);
}

int sync_zigbee_device(device_node_t *node, void *arg) {
  auto *record = static_cast<service_msg_t *>(arg);
  cJSON *ids = cJSON_CreateArray();
  // Walks the sensors in table order, the new one included. After snr-2 has been added to the
  // stored snr-1, the list is ["zb-1","00:11"].
  for (device_node_t *n = zonekeeper_get_first_node(SENSOR_MODEL); n != nullptr;
       n = zonekeeper_get_next_node_by_node(n)) {
    cJSON_AddItemToArray(ids, cJSON_CreateString(n->another_subDeviceId));
  }
  cJSON *para = cJSON_CreateObject();
  cJSON_AddItemToObject(para, "deviceIdList", ids);
  cJSON_AddItemToObject(para, "accountId", cJSON_CreateString(priv_of(node) + HUB_ACCOUNT_ID));
  cJSON *data = cJSON_CreateObject();
  cJSON_AddItemToObject(data, "service", cJSON_CreateString("syncDevice"));
  cJSON_AddItemToObject(data, "intPara", para);
  cJSON *msg = cJSON_CreateObject();
  cJSON_AddItemToObject(msg, "deviceModel", cJSON_CreateString(record->deviceModel));
  cJSON_AddItemToObject(msg, "subDeviceId", cJSON_CreateString("first"));
  cJSON_AddItemToObject(msg, "method", cJSON_CreateString("callService"));
  cJSON_AddItemToObject(msg, "data", data);
  send_zbnet_msg(msg);
  cJSON_Delete(msg);
  return 0;
}

int sensor_add_notify(device_node_t *node, void *arg) {
  auto *record = static_cast<service_msg_t *>(arg);
  // A second node collects the properties found in the payload; it then goes through the table and
  // the store in the same way as a new device.
  device_node_t *changed = obj_model_gen_node(node->head->name);
  if (changed == nullptr) {
    fail(__func__, __LINE__, "get entry fail");
    return SERVICE_ERR_PARAM;
  }
  char report[60] = {};
  obj_model_get_chang_device_property(node, record->result, report, changed);
  zonekeeper_add_device(node->head->name, changed);
  zonekeeper_uci_add_device(node->head, changed);
  obj_model_free_node(changed);
  cJSON *data = nullptr;
  // Passing a null data makes the call create the object. node is read after changed has been
  // added and freed, so the add must leave node valid.
  obj_model_gen_device_info_playload(node->head, node, &data);
  cJSON_AddItemToObject(data, "deviceId", cJSON_CreateString(node->subDeviceId));
  cJSON_AddItemToObject(data, "deviceModel", cJSON_CreateString(node->head->name));
  cJSON *msg = cJSON_CreateObject();
  cJSON_AddItemToObject(msg, "method", cJSON_CreateString(record->service));
  cJSON_AddItemToObject(msg, "traceId", cJSON_CreateString(record->traceId));
  cJSON_AddItemToObject(msg, "data", data);
  send_report_msg(msg);
  cJSON_Delete(msg);
  return 0;
}

// Holds copies of the names and no node pointer, so a tick looks the device up again and does not
// depend on the node still being there.
struct report_context_t {
  char subDeviceId[40];
  char model[40];
};

int testreport_tick(int event, void *context) {
  auto *c = static_cast<report_context_t *>(context);
  // An expiry leaves the context alone because the timer will run again. Any other event means
  // that the timer is going away, and this is where its context is freed.
  if (event == ZK_TIMER_EXPIRED) {
    zonekeeper_find_device_safe(c->model, c->subDeviceId);
  } else {
    std::free(c);
  }
  return 0;
}

// Called for a stored sensor when it is loaded. What was true before the restart is reset: the
// seed says online and not virtual, and the sensor becomes offline and virtual. tempInF and
// battery keep their stored values.
int sensor_device_loaded(const char *model, device_node_t *node) {
  std::snprintf(priv_of(node) + SENSOR_CONNECTION, 30, "%s", "offline");
  priv_of(node)[SENSOR_TICKS_SINCE_POLL] = 10;
  priv_of(node)[SENSOR_ONLINE] = 0;
  priv_of(node)[SENSOR_VIRTUAL] = 1;
  zonekeeper_add_device(model, node);
  // Written back at once, after the reset, so the document on disk already says "offline" when the
  // start-up test reads it.
  zonekeeper_uci_add_device(node->head, node);
  auto *context = static_cast<report_context_t *>(std::calloc(1, sizeof(report_context_t)));
  std::snprintf(context->subDeviceId, sizeof context->subDeviceId, "%s", node->subDeviceId);
  std::snprintf(context->model, sizeof context->model, "%s", model);
  char name[81];
  std::snprintf(name, sizeof name, "%s/%s/%s", model, node->subDeviceId, "testreport");
  // rand() % 5000 gives 0 to 4999, so the delay lies between 60000 and 64999 and sensors loaded
  // together need not tick together.
  const int64_t delay = 60000 + std::rand() % 5000;
  // Here 0 means failure, unlike the calls that return 0 on success. Once the timer is added it
  // owns context; if that fails, context still belongs to this method and is freed below.
  if (zonekeeper_task_add_timer(name, delay, delay, zonekeeper_find_device_safe(model, node->subDeviceId),
                                testreport_tick, context) == 0) {
    fail(__func__, __LINE__, "add timer error");
    std::free(context);
  }
  return 0;
}

// Must run before devices are loaded, because they are added under the model's name. The heads are
// static and used again by the next test, so the counts and the device list are set afresh at
// registration. A count is one byte, so a table can have up to 255 rows.
void link_model(obj_list_t *list, obj_model_head_t *head, uint8_t properties, uint8_t servers, uint8_t notifies,
                uint8_t requests, uint8_t subscriptions) {
  head->property_count = properties;
  head->server_count = servers;
  head->notify_count = notifies;
  head->request_count = requests;
  head->subscription_count = subscriptions;
  obj_list_init(&head->devices);
  obj_list_add(&head->link, list);
}

void register_hub_model(obj_list_t *list) {
  link_model(list, &hub_head, hub_properties.size(), hub_servers.size(), hub_notifies.size(), hub_requests.size(), 0);
  zonekeeper_uci_load_device(&hub_head, zonekeeper_add_device);
  p_gw_node = zonekeeper_get_first_node(HUB_MODEL);
  // No hub was stored, so the built-in one is added and stored. The pointer is fetched again
  // afterwards, as it was null until now.
  if (p_gw_node == nullptr) {
    zonekeeper_add_device(HUB_MODEL, &default_hub_node);
    zonekeeper_uci_add_device(&hub_head, &default_hub_node);
  }
  p_gw_node = zonekeeper_get_first_node(HUB_MODEL);
  // This overwrites the version of a hub loaded from the store as well, so an older stored text
  // does not survive in memory.
  std::snprintf(priv_of(p_gw_node) + HUB_FIRM_VERSION, 30, "%s", "1.1.71");
  // Comes last because it needs the hub's id, and the hub must be in the table for its request
  // entry to run.
  morbex_exec_request_callback(HUB_MODEL, p_gw_node->subDeviceId, "reqWifiInfo", nullptr);
}

void register_sensor_model(obj_list_t *list) {
  link_model(list, &sensor_head, sensor_properties.size(), 0, sensor_notifies.size(), 0, 0);
  zonekeeper_uci_load_device(&sensor_head, sensor_device_loaded);
}

// The hub goes first, so p_gw_node is already set while the sensors load.
void register_object_models(obj_list_t *list) {
  register_hub_model(list);
  register_sensor_model(list);
}

void release(service_msg_t *record) {
  // data is the record's own duplicate. result is left alone because it would be borrowed.
  cJSON_Delete(record->data);
  std::free(record);
}

// Despite its name it also reports success: code is whatever the handler returned, so an added
// sensor is answered with code 0 and an empty result. A record without a trace id gives an ack
// without that member.
int reply_err_ack(int code, const service_msg_t *record) {
  cJSON *ack = cJSON_CreateObject();
  cJSON *result = cJSON_CreateObject();
  if (ack == nullptr || result == nullptr) {
    cJSON_Delete(ack);
    cJSON_Delete(result);
    fail(__func__, __LINE__, "create json fail");
    return SERVICE_ERR_PARAM;
  }
  cJSON_AddItemToObject(ack, "method", cJSON_CreateString(record->service));
  cJSON_AddItemToObject(ack, "code", cJSON_CreateNumber(code));
  if (record->traceId[0] != '\0') {
    cJSON_AddItemToObject(ack, "traceId", cJSON_CreateString(record->traceId));
  }
  cJSON_AddItemToObject(ack, "result", result);
  send_ack_msg(ack);
  cJSON_Delete(ack);
  return 0;
}

// Runs one bus request from lookup to reply. The record lives for the length of this call, so a
// handler that wants to keep something from it has to copy it. The request goes to the first
// device of the model, whatever device the message names.
int server_step(const cJSON *message, const char *method) {
  char model[40];
  const obj_model_server_t *row = obj_model_match_server_trave(model, sizeof model, method);
  if (row == nullptr) {
    morbex_print(6, "SV1 no register server \"%s\"", method);
    return SERVICE_ERR_NO_METHOD;
  }
  device_node_t *node = zonekeeper_get_first_node(model);
  if (node == nullptr) {
    fail(__func__, __LINE__, "get entry fail");
    return SERVICE_ERR_NO_DEVICE;
  }
  auto *record = static_cast<service_msg_t *>(std::calloc(1, sizeof(service_msg_t)));
  if (record == nullptr) {
    fail(__func__, __LINE__, "mem alloc fail");
    return SERVICE_ERR_OTHER;
  }
  const cJSON *trace = cJSON_GetObjectItem(message, "traceId");
  std::snprintf(record->traceId, SERVICE_TRACE_ID_MAX + 1, "%s",
                cJSON_IsString(trace) ? trace->valuestring : "NOT TRACEID");
  // A deep copy, which release deletes; the message itself stays with fit_dispatch.
  record->data = cJSON_Duplicate(cJSON_GetObjectItem(message, "data"), 1);
  std::snprintf(record->method, sizeof record->method, "%s", method);
  std::snprintf(record->service, sizeof record->service, "%s", method);
  std::snprintf(record->subDeviceId, sizeof record->subDeviceId, "%s", node->subDeviceId);
  std::snprintf(record->deviceModel, sizeof record->deviceModel, "%s", model);
  const int ret = row->handler(node, SERVICE_EVENT_EXECUTE, record);
  // The reply reads service and traceId from the record, so it has to come before release.
  if (row->ack != 0) {
    reply_err_ack(ret, record);
  }
  release(record);
  return ret;
}

// Matches an answer to its request by model, device and method through the timer's name; the
// traceId is not compared. An answer that comes after the time-out, or a second one, finds no
// timer and gives SERVICE_ERR_NO_TIMER.
int track_step(const cJSON *message, const char *method) {
  char model[40];
  const obj_model_request_t *row = obj_model_match_request_trave(model, sizeof model, method);
  if (row == nullptr) {
    return SERVICE_ERR_NO_METHOD;
  }
  device_node_t *node = zonekeeper_get_first_node(model);
  if (node == nullptr) {
    fail(__func__, __LINE__, "get entry fail");
    return SERVICE_ERR_NO_DEVICE;
  }
  char name[81];
  std::snprintf(name, sizeof name, "%s/%s/%s", model, node->subDeviceId, method);
  auto *record = static_cast<service_msg_t *>(zonekeeper_task_find_timer(name));
  if (record == nullptr) {
    return SERVICE_ERR_NO_TIMER;
  }
  // Borrowed from the message, which fit_dispatch deletes soon after. When the handler refuses the
  // answer, the timer and record stay behind, so the time-out must not read this pointer.
  record->result = cJSON_GetObjectItem(message, "result");
  const int ret = row->handler(node, SERVICE_EVENT_ANSWER, record);
  if (ret != 0) {
    return ret;
  }
  zonekeeper_task_del_timer(name);  // its callback releases the record
  // The record has just been released, hence the null argument.
  row->handler(node, SERVICE_EVENT_DONE_ANSWER, nullptr);
  return 0;
}

// The service's dispatcher.
int fit_dispatch(const char *text, int /*length*/) {
  if (text == nullptr) {
    fail(__func__, __LINE__, "null param");
    return SERVICE_ERR_PARAM;
  }
  // Text that is no JSON gives a null message. The lookups and cJSON_Delete all accept null, so
  // this case ends in the same branch as a message without a method.
  cJSON *message = cJSON_Parse(text);
  const cJSON *method = cJSON_GetObjectItem(message, "method");
  int ret = 0;
  if (!cJSON_IsString(method)) {
    fail(__func__, __LINE__, "parse json fail");
    ret = SERVICE_ERR_PARSE;
  } else if (cJSON_GetObjectItem(message, "data") != nullptr) {
    // data is tested first, so a message that has both data and result counts as a request. With
    // neither of them nothing runs and 0 is returned.
    ret = server_step(message, method->valuestring);
  } else if (cJSON_GetObjectItem(message, "result") != nullptr) {
    ret = track_step(message, method->valuestring);
  }
  cJSON_Delete(message);
  return ret;
}

// What the service hands the runtime.
constexpr service_desc_t fitkeeper = {.text_queue = 2,
                                      .register_models = register_object_models,
                                      .dispatch = fit_dispatch,
                                      .other_task_message = nullptr,
                                      .notify = nullptr,
                                      .ack = ack_to_bus,
                                      .report = report_to_bus,
                                      .zbnet = zbnet_to_bus,
                                      .ready = nullptr};

// Start-up of the service up to its task loop, which runs on its own thread here.
std::thread start_fitkeeper() {
  morbex_print_init("fitkeeper", 6);
  // Runs on the caller's thread, before the loop's thread exists. The thread returned must be
  // joined, since destroying a joinable std::thread ends the program.
  service_start(&fitkeeper);
  return std::thread([] { zonekeeper_task_main_loop(0); });
}

// ---- the test ------------------------------------------------------------------

constexpr int WAIT_MS = 30000;

// The three state values are the opposite of what sensor_device_loaded writes, so a test can tell
// a reset sensor from one that was merely read back.
const char *SEED_SENSOR_DOC =
    R"({"model":"ZK_BT_SNR_QRN-BD307E-XNA_NA","devices":[{"subDeviceId":"snr-1","another_subDeviceId":"zb-1",)"
    R"("properties":{"virtual":0,"onlineStatus":1,"tempInF":70.5,"battery":90,"connectionStatus":"online"}}]})";

std::string document_path(const char *model) {
  char path[512];
  return zonekeeper_uci_path(model, path, sizeof path);
}

// Member `key` of the stored device `id` (its ids, or one of its properties) as JSON
// text, read from the model's document on disk; "" when absent.
std::string stored(const char *model, const char *id, const char *key) {
  std::ifstream in(document_path(model));
  std::stringstream text;
  text << in.rdbuf();
  cJSON *doc = cJSON_Parse(text.str().c_str());
  std::string out;
  const cJSON *devices = cJSON_GetObjectItem(doc, "devices");
  for (int i = 0; i < cJSON_GetArraySize(devices); ++i) {
    const cJSON *device = cJSON_GetArrayItem(devices, i);
    const cJSON *sub = cJSON_GetObjectItem(device, "subDeviceId");
    // An absent file or broken document leaves devices null, whose size is 0, so the loop does not
    // run and "" comes back.
    if (!cJSON_IsString(sub) || std::strcmp(sub->valuestring, id) != 0) {
      continue;
    }
    const cJSON *value = cJSON_GetObjectItem(device, key);
    // The ids sit directly in the device, other values under "properties". Printing as JSON keeps
    // the quotes of a text: "\"offline\"" for a text, but 70.5 for a number.
    if (value == nullptr) {
      value = cJSON_GetObjectItem(cJSON_GetObjectItem(device, "properties"), key);
    }
    char *printed = value != nullptr ? cJSON_PrintUnformatted(value) : nullptr;
    out = printed != nullptr ? printed : "";
    cJSON_free(printed);
  }
  cJSON_Delete(doc);
  return out;
}

// The payload without its "traceId", once that has been checked to be a millisecond time.
std::string without_local_trace_id(const std::string &payload) {
  cJSON *j = cJSON_Parse(payload.c_str());
  const cJSON *trace = cJSON_GetObjectItem(j, "traceId");
  std::string digits = cJSON_IsString(trace) ? trace->valuestring : "";
  EXPECT_EQ(digits.size(), 13u) << payload;
  for (char c : digits) {
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c))) << payload;
  }
  // The id is a clock value and differs from run to run; without it the rest can be compared with
  // a fixed text.
  cJSON_DeleteItemFromObject(j, "traceId");
  char *text = cJSON_PrintUnformatted(j);
  std::string out = text != nullptr ? text : "";
  cJSON_free(text);
  cJSON_Delete(j);
  return out;
}

std::string trace_id_of(const std::string &payload) {
  cJSON *j = cJSON_Parse(payload.c_str());
  const cJSON *trace = cJSON_GetObjectItem(j, "traceId");
  std::string out = cJSON_IsString(trace) ? trace->valuestring : "";
  cJSON_Delete(j);
  return out;
}

// Runs the whole service for one test: a fresh state directory with one stored sensor, a probe on
// the bus and the task loop on its own thread. The broker is shared by the suite, so what a test
// leaves behind has to be cleaned up in TearDown.
class ServiceFit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(hub_broker_start(&broker, nullptr), 0); }
  static void TearDownTestSuite() { hub_broker_destroy(&broker); }

  void SetUp() override {
    {
      std::lock_guard<std::mutex> g(log_mu);
      entry_log.clear();
    }
    char dir[] = "/tmp/service-fit-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    state_dir = dir;
    // Set before document_path is asked for the seed's place, so that the seed and the service use
    // the same directory.
    setenv("HUB_STATE_DIR", dir, 1);
    zonekeeper_uci_forget();
    const std::filesystem::path seed = document_path(SENSOR_MODEL);
    std::filesystem::create_directories(seed.parent_path());
    // The temporary stream closes the file at the end of this statement, so the document is
    // complete before the service starts.
    std::ofstream(seed) << SEED_SENSOR_DOC;

    // Opened before the service starts, or the reqWifiInfo request sent at start-up could be
    // missed.
    probe = hub_bus_probe_open(&broker, "hub/q/11/#");
    ASSERT_NE(probe, nullptr);
    loop = start_fitkeeper();
    ASSERT_EQ(iot_msgq_wait_joined(WAIT_MS), 0);
  }

  void TearDown() override {
    // TearDown also runs when an assertion ended SetUp early; then no thread was started and there
    // is nothing to join.
    if (loop.joinable()) {
      zonekeeper_task_stop();
      loop.join();
    }
    iot_msgq_exit();
    if (probe != nullptr) {
      hub_bus_probe_close(probe);
    }
    zonekeeper_task_factory();  // timers deleted: each frees its context
    zonekeeper_deinit_device_table();
    p_gw_node = nullptr;
    set_ack_report_hooks(nullptr, nullptr);
    set_zbnet_hook(nullptr);
    service_use(nullptr);
    std::filesystem::remove_all(state_dir);
  }

  // The first text the service sent that contains needle, or "".
  std::string sent(const std::string &needle) {
    // Looks through the texts received so far, then waits for one more, so a text that came before
    // the call is found too and the order of sending does not matter. Fewer than n texts means the
    // wait ran out.
    for (size_t n = 1;; ++n) {
      const auto got = hub_bus_probe_wait(probe, n, WAIT_MS);
      for (const auto &m : got) {
        if (m.payload.find(needle) != std::string::npos) {
          EXPECT_EQ(m.topic, "hub/q/11/json/2");
          return m.payload;
        }
      }
      if (got.size() < n) {
        return "";
      }
    }
  }

  void inject(const std::string &topic, const std::string &text) {
    ASSERT_EQ(hub_bus_probe_publish(probe, topic, text), 0);
  }

  // The condition is checked before the first wait, so an entry logged earlier counts. The text
  // must match in full: "reqWifiInfo 6", not just its beginning.
  static bool entries_reach(const std::string &last) {
    std::unique_lock<std::mutex> l(log_mu);
    return log_cv.wait_for(l, std::chrono::milliseconds(WAIT_MS), [&] {
      for (const auto &e : entry_log) {
        if (e == last) {
          return true;
        }
      }
      return false;
    });
  }

  static std::vector<std::string> entries(const std::string &prefix) {
    std::lock_guard<std::mutex> g(log_mu);
    std::vector<std::string> out;
    for (const auto &e : entry_log) {
      if (e.rfind(prefix, 0) == 0) {
        out.push_back(e);
      }
    }
    return out;
  }

  static hub_broker_t broker;
  hub_bus_probe_t *probe = nullptr;
  std::thread loop;
  std::string state_dir;
};

hub_broker_t ServiceFit::broker{};

TEST_F(ServiceFit, start_up_loads_the_stored_sensor_offline_and_an_unanswered_request_times_out) {
  const std::string request = sent("\"reqWifiInfo\"");
  EXPECT_EQ(without_local_trace_id(request), R"({"method":"reqWifiInfo","data":{}})");
  // Event 6 is the last one of a timed-out request, so the list compared next is complete.
  ASSERT_TRUE(entries_reach("reqWifiInfo 6"));
  EXPECT_EQ(entries("reqWifiInfo"), (std::vector<std::string>{"reqWifiInfo 1", "reqWifiInfo 3", "reqWifiInfo 6"}));

  EXPECT_EQ(stored(SENSOR_MODEL, "snr-1", "connectionStatus"), "\"offline\"");
  EXPECT_EQ(stored(SENSOR_MODEL, "snr-1", "tempInF"), "70.5");
  EXPECT_EQ(stored(HUB_MODEL, DEFAULT_HUB_ID, "firmVersion"), "\"1.1.71\"")
      << "the default hub device is stored at once";
}

TEST_F(ServiceFit, a_bus_request_is_answered_through_the_ack_hook_and_its_local_request_by_the_bus) {
  inject("hub/q/2/json/11", R"({"method":"getSubdevData","traceId":"t-7","data":{}})");
  EXPECT_EQ(
      sent("\"getSubdevData\""),
      R"({"traceId":"t-7","code":0,"method":"getSubdevData","result":{"deviceList":[{"deviceId":"snr-1",)"
      R"("deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA","virtual":1,"onlineStatus":0,"tempInF":70.5,"battery":90}]}})");

  const std::string request = sent("\"getSensorIdList\"");
  EXPECT_EQ(without_local_trace_id(request), R"({"method":"getSensorIdList","data":{"accountId":""}})");
  // The topic names 9 as the sender this time, and the answer still counts, as the dispatcher
  // looks at the text alone. The method and the running timer make the match.
  inject("hub/q/9/json/11", R"({"method":"getSensorIdList","traceId":")" + trace_id_of(request) +
                                R"(","result":{"deviceIdList":["snr-1"]}})");
  ASSERT_TRUE(entries_reach("getSensorIdList 5"));
  EXPECT_EQ(entries("getSensorIdList"),
            (std::vector<std::string>{"getSensorIdList 1", R"(getSensorIdList 2 ["snr-1"])", "getSensorIdList 5"}));
}

TEST_F(ServiceFit, an_added_sensor_is_acknowledged_reported_pushed_to_zigbee_and_stored) {
  inject("hub/q/2/json/11", R"({"method":"addSensorNotify","traceId":"t-8","data":{"deviceId":"snr-2",)"
                            R"("configModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA","zigbeeMac":"00:11","temp":68}})");
  EXPECT_EQ(sent("\"addSensorNotify\""), R"({"method":"addSensorNotify","code":0,"traceId":"t-8","result":{}})");
  EXPECT_EQ(without_local_trace_id(sent("\"notifyAddSubdeviceSuccess\"")),
            R"({"method":"notifyAddSubdeviceSuccess","data":{"virtual":1,"onlineStatus":0,"tempInF":68,"battery":0,)"
            R"("deviceId":"snr-2","deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA"}})");
  // The push goes out after both store calls, so once it has been seen the document on disk holds
  // snr-2 and can be read.
  EXPECT_EQ(sent("\"callService\""),
            R"({"deviceModel":"hub_ds","subDeviceId":"first","method":"callService","data":{"service":"syncDevice",)"
            R"("intPara":{"deviceIdList":["zb-1","00:11"],"accountId":""}}})");

  EXPECT_EQ(stored(SENSOR_MODEL, "snr-2", "another_subDeviceId"), "\"00:11\"");
  EXPECT_EQ(stored(SENSOR_MODEL, "snr-2", "tempInF"), "68");
}

}  // namespace
