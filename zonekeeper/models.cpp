// The three object models of zonekeeper and their registration.
#include "devices.h"
#include "models.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cloud_sync.h"
#include "device_store.h"
#include "device_table.h"
#include "hub_methods.h"
#include "morbex_log.h"
#include "obj_model.h"
#include "obj_text.h"
#include "sensor_report.h"
#include "service_model.h"
#include "service_msg.h"

// Record layouts: the property rows below address these fields by offset.
static_assert(sizeof(sensor_priv_t) == 240);
// The rows take their offsets from offsetof and would follow a moved field by themselves; these
// asserts hold the layout itself fixed. Inserting or resizing a field stops the build until the
// numbers here are revised on purpose.
static_assert(offsetof(sensor_priv_t, missedReports) == 0);
static_assert(offsetof(sensor_priv_t, pendingPolls) == 1);
static_assert(offsetof(sensor_priv_t, ticksSincePoll) == 2);
static_assert(offsetof(sensor_priv_t, inFastPull) == 3);
static_assert(offsetof(sensor_priv_t, isVirtual) == 4);
static_assert(offsetof(sensor_priv_t, onlineStatus) == 5);
static_assert(offsetof(sensor_priv_t, masterSensor) == 6);
static_assert(offsetof(sensor_priv_t, tempInF) == 8);
static_assert(offsetof(sensor_priv_t, humidity) == 16);
static_assert(offsetof(sensor_priv_t, battery) == 20);
static_assert(offsetof(sensor_priv_t, connectionStatus) == 21);
static_assert(offsetof(sensor_priv_t, version) == 51);
static_assert(offsetof(sensor_priv_t, deviceName) == 81);
static_assert(offsetof(sensor_priv_t, zigbeeMac) == 131);
static_assert(offsetof(sensor_priv_t, BTMac) == 181);
static_assert(offsetof(sensor_priv_t, GW_RX_RSSI) == 231);
static_assert(offsetof(sensor_priv_t, tempUnit) == 232);

// zigbeePanID starts at 384 and the record ends at 388, so its four bytes are the last ones and no
// padding follows. A field added at the end changes this size.
static_assert(sizeof(hub_priv_t) == 388);
static_assert(offsetof(hub_priv_t, active) == 5);
static_assert(offsetof(hub_priv_t, firmVersion) == 6);
static_assert(offsetof(hub_priv_t, subDeviceNumber) == 36);
static_assert(offsetof(hub_priv_t, wifiStatus) == 38);
static_assert(offsetof(hub_priv_t, accountId) == 39);
static_assert(offsetof(hub_priv_t, userName) == 69);
static_assert(offsetof(hub_priv_t, nickName) == 119);
static_assert(offsetof(hub_priv_t, wifiSSID) == 169);
static_assert(offsetof(hub_priv_t, wifiHwVersion) == 219);
static_assert(offsetof(hub_priv_t, wifiSwVersion) == 269);
static_assert(offsetof(hub_priv_t, wifiMac) == 319);
static_assert(offsetof(hub_priv_t, zigbeeVersion) == 351);
static_assert(offsetof(hub_priv_t, zigbeeChannel) == 383);
static_assert(offsetof(hub_priv_t, zigbeePanID) == 384);

// Gives two initialisers of a row, offset and size. For a text field sizeof yields the whole
// buffer, so the row carries the capacity and not the length of the current text. Both values are
// narrowed to 16 bits, which is ample for records of 240 and 388 bytes.
#define ZK_FIELD(rec, f) static_cast<uint16_t>(offsetof(rec, f)), static_cast<uint16_t>(sizeof(rec::f))

// Thermostat and sensor share sensor_priv_t, so a field lies at the same offset in both tables.
// This one leaves out the version, the MAC addresses, the signal strength and the unit, and has a
// connectionStatus row that the sensor table lacks.
constexpr std::array<obj_model_property_t, 9> zk_thermostat_properties = {{
    {"virtual", nullptr, OBJ_TYPE_UINT, 1, ZK_FIELD(sensor_priv_t, isVirtual)},
    {"using", nullptr, OBJ_TYPE_UINT, 0, ZK_FIELD(sensor_priv_t, inFastPull)},
    {"onlineStatus", nullptr, OBJ_TYPE_UINT, 1, ZK_FIELD(sensor_priv_t, onlineStatus)},
    {"masterSensor", nullptr, OBJ_TYPE_INT, 0, ZK_FIELD(sensor_priv_t, masterSensor)},
    {"tempInF", "temp", OBJ_TYPE_DOUBLE, 1, ZK_FIELD(sensor_priv_t, tempInF)},
    {"humidity", "hum", OBJ_TYPE_INT, 1, ZK_FIELD(sensor_priv_t, humidity)},
    {"battery", nullptr, OBJ_TYPE_UINT, 1, ZK_FIELD(sensor_priv_t, battery)},
    {"deviceName", nullptr, OBJ_TYPE_TEXT, 1, ZK_FIELD(sensor_priv_t, deviceName)},
    {"connectionStatus", nullptr, OBJ_TYPE_TEXT, 0, ZK_FIELD(sensor_priv_t, connectionStatus)},
}};

// connectionStatus has no row here although the record holds it and sensor_device_loaded sets it;
// code that walks the rows does not meet it.
constexpr std::array<obj_model_property_t, 13> zk_sensor_properties = {{
    {"virtual", nullptr, OBJ_TYPE_UINT, 1, ZK_FIELD(sensor_priv_t, isVirtual)},
    {"using", nullptr, OBJ_TYPE_UINT, 0, ZK_FIELD(sensor_priv_t, inFastPull)},
    {"onlineStatus", nullptr, OBJ_TYPE_UINT, 1, ZK_FIELD(sensor_priv_t, onlineStatus)},
    {"masterSensor", nullptr, OBJ_TYPE_INT, 0, ZK_FIELD(sensor_priv_t, masterSensor)},
    {"tempInF", "temp", OBJ_TYPE_DOUBLE, 1, ZK_FIELD(sensor_priv_t, tempInF)},
    {"humidity", "hum", OBJ_TYPE_INT, 1, ZK_FIELD(sensor_priv_t, humidity)},
    {"battery", nullptr, OBJ_TYPE_UINT, 1, ZK_FIELD(sensor_priv_t, battery)},
    {"version", "ZigbeeVersion", OBJ_TYPE_TEXT, 1, ZK_FIELD(sensor_priv_t, version)},
    {"deviceName", nullptr, OBJ_TYPE_TEXT, 1, ZK_FIELD(sensor_priv_t, deviceName)},
    {"zigbeeMac", nullptr, OBJ_TYPE_TEXT, 1, ZK_FIELD(sensor_priv_t, zigbeeMac)},
    {"BTMac", nullptr, OBJ_TYPE_TEXT, 0, ZK_FIELD(sensor_priv_t, BTMac)},
    {"GW_RX_RSSI", nullptr, OBJ_TYPE_UINT, 0, ZK_FIELD(sensor_priv_t, GW_RX_RSSI)},
    // The unit's JSON form is the cloud's: held as a number and passed on unchanged.
    {"tempUnit", nullptr, OBJ_TYPE_UNIT, 1, ZK_FIELD(sensor_priv_t, tempUnit)},
}};

// Rows need not follow the order of the record, since each carries its own offset: wifiSSID at 169
// comes after wifiSwVersion at 269. The field active has no row, so it is reached only by code
// that knows hub_priv_t.
constexpr std::array<obj_model_property_t, 13> zk_hub_properties = {{
    {"firmVersion", nullptr, OBJ_TYPE_TEXT, 0, ZK_FIELD(hub_priv_t, firmVersion)},
    {"subDeviceNumber", nullptr, OBJ_TYPE_UINT, 0, ZK_FIELD(hub_priv_t, subDeviceNumber)},
    {"accountId", nullptr, OBJ_TYPE_TEXT, 0, ZK_FIELD(hub_priv_t, accountId)},
    {"userName", nullptr, OBJ_TYPE_TEXT, 0, ZK_FIELD(hub_priv_t, userName)},
    {"nickName", nullptr, OBJ_TYPE_TEXT, 0, ZK_FIELD(hub_priv_t, nickName)},
    {"wifiHwVersion", "hwVersion", OBJ_TYPE_TEXT, 0, ZK_FIELD(hub_priv_t, wifiHwVersion)},
    {"wifiSwVersion", "swVersion", OBJ_TYPE_TEXT, 0, ZK_FIELD(hub_priv_t, wifiSwVersion)},
    {"wifiSSID", "ssid", OBJ_TYPE_TEXT, 0, ZK_FIELD(hub_priv_t, wifiSSID)},
    {"wifiMac", "mac", OBJ_TYPE_TEXT, 0, ZK_FIELD(hub_priv_t, wifiMac)},
    {"wifiStatus", "status", OBJ_TYPE_UINT, 0, ZK_FIELD(hub_priv_t, wifiStatus)},
    {"zigbeeVersion", nullptr, OBJ_TYPE_TEXT, 0, ZK_FIELD(hub_priv_t, zigbeeVersion)},
    {"zigbeeChannel", nullptr, OBJ_TYPE_UINT, 0, ZK_FIELD(hub_priv_t, zigbeeChannel)},
    {"zigbeePanID", nullptr, OBJ_TYPE_INT32, 0, ZK_FIELD(hub_priv_t, zigbeePanID)},
}};

#undef ZK_FIELD

namespace {

// Evaluated at compile time, so a bad row stops the build instead of reaching memory past the
// record. Only bounds are checked: the type code of a row has to be matched with its field by
// hand.
template <size_t N>
constexpr bool rows_fit(const std::array<obj_model_property_t, N> &rows, size_t record) {
  for (const obj_model_property_t &r : rows) {
    // Ending exactly at the record's end is allowed: zigbeePanID gives 384 + 4 = 388, which is not
    // greater than 388. A size of 0 is refused because such a row addresses nothing.
    if (r.size == 0 || r.offset + r.size > record) {
      return false;
    }
  }
  return true;
}
static_assert(rows_fit(zk_thermostat_properties, sizeof(sensor_priv_t)));
static_assert(rows_fit(zk_sensor_properties, sizeof(sensor_priv_t)));
static_assert(rows_fit(zk_hub_properties, sizeof(hub_priv_t)));

}  // namespace

// Both temperature unit commands run the same handler, so a change to gw_adjust_temp_unit affects
// the two of them.
constexpr std::array<obj_model_server_t, 6> zk_hub_servers = {{
    {"deleteSensorNotify", zb_zbnet_del_device, 0, 1},
    {"getSubdevData", zb_zbnet_get_device_info, 0, 0},
    {"resetDevice", zb_zbnet_reset, 0, 0},
    {"addSensorNotify", zb_zbnet_add_device, 0, 1},
    {"adjustTempUnit", gw_adjust_temp_unit, 0, 0},
    {"adjustSensorTempUnit", gw_adjust_temp_unit, 0, 0},
}};

constexpr std::array<obj_model_notify_t, 2> zk_hub_notifies = {{
    {"syncSubDevice", notify_sync_zigbee_device},
    {"reportProductInfo", notify_product_info},
}};

// The last column is the time-out in seconds: 3 for reqWifiInfo, 10 for the list requests and 20
// for getSensorBizData.
constexpr std::array<obj_model_request_t, 5> zk_hub_requests = {{
    {"getSensorListOfHome", morbex_cloud_get_sensor_list, 10},
    {"getSensorIdList", morbex_cloud_get_sensor_list_id, 10},
    {"getSensorInfoList", morbex_cloud_get_sensor_list_info, 10},
    {"getSensorBizData", morbex_cloud_get_sensor_biz_data_list, 20},
    {"reqWifiInfo", morbex_wifi_get_Cid, 3},
}};

// getSensorBizData and getSensorInfoList are also in the request table with the same handlers, so
// these must cope with being entered by either way. The first three names share syc_account_info,
// which therefore sees records of three different messages.
constexpr std::array<obj_model_subscription_t, 8> zk_hub_subscriptions = {{
    {"syncWifiInfo", syc_account_info},
    {"syncAccountInfo", syc_account_info},
    {"getUserInfoSimple", syc_account_info},
    {"setProductTestStatus", product_test_status},
    {"restartNotify", ncp_restart},
    {"reportRoutinesSensorList", routines_sensor_fast_pull},
    {"getSensorBizData", morbex_cloud_get_sensor_biz_data_list},
    {"getSensorInfoList", morbex_cloud_get_sensor_list_info},
}};

// Differs from the sensor's notify table only in the handler of
// notifySubdevStatusChangeFormCloude. The other four handlers are shared and have to work for
// nodes of both models.
constexpr std::array<obj_model_notify_t, 5> zk_thermostat_notifies = {{
    {"notifySubdevStatusChange", temp_hum_state_change_notify},
    {"notifySubdevStatusChangeFormCloude", ts_temp_hum_change_notify},
    {"notifySubdevDel", zb_temp_hum_del_notify},
    {"notifyAddSubdeviceSuccess", zb_temp_hum_add_notify},
    {"test_statusChange", temp_hum_state_change_notify_test},
}};

constexpr std::array<obj_model_subscription_t, 1> zk_thermostat_subscriptions = {{
    {"reportLocalSensorData", syc_master_ts_temp_device_info},
}};

constexpr std::array<obj_model_notify_t, 5> zk_sensor_notifies = {{
    {"notifySubdevStatusChange", temp_hum_state_change_notify},
    {"notifySubdevStatusChangeFormCloude", temp_hum_change_notify_2},
    {"notifySubdevDel", zb_temp_hum_del_notify},
    {"notifyAddSubdeviceSuccess", zb_temp_hum_add_notify},
    {"test_statusChange", temp_hum_state_change_notify_test},
}};

// propertyNotify and addDeviceNotify lead to one handler, so a property report takes the same path
// as the announcement of a device.
constexpr std::array<obj_model_subscription_t, 3> zk_sensor_subscriptions = {{
    {"propertyNotify", syc_zb_temp_device_info_add_device},
    {"addDeviceNotify", syc_zb_temp_device_info_add_device},
    {"zbReportHistory", zb_temp_device_report_history},
}};

namespace {

// Row counts as registration sets them (properties, servers, notifies, requests, subscriptions).
constexpr service_model_counts_t thermostat_counts = {zk_thermostat_properties.size(), 0, zk_thermostat_notifies.size(),
                                                      0, zk_thermostat_subscriptions.size()};
// The heads keep only the data() pointers of the tables, which carry no length. The sizes
// therefore travel separately to registration and are taken from the arrays, so they cannot drift
// from the rows; 0 stands for a table the model does not have.
constexpr service_model_counts_t sensor_counts = {zk_sensor_properties.size(), 0, zk_sensor_notifies.size(), 0,
                                                  zk_sensor_subscriptions.size()};
constexpr service_model_counts_t hub_counts = {zk_hub_properties.size(), zk_hub_servers.size(), zk_hub_notifies.size(),
                                               zk_hub_requests.size(), zk_hub_subscriptions.size()};
// Adding or removing a row needs the matching number changed here too, which makes a change of
// table size deliberate.
static_assert(thermostat_counts.property == 9 && thermostat_counts.notify == 5 && thermostat_counts.subscription == 1);
static_assert(sensor_counts.property == 13 && sensor_counts.notify == 5 && sensor_counts.subscription == 3);
static_assert(hub_counts.property == 13 && hub_counts.server == 6 && hub_counts.notify == 2 &&
              hub_counts.request == 5 && hub_counts.subscription == 8);

int hook_none() { return 0; }

// calloc leaves the numbers at 0 and the texts empty, so only fields with another starting value
// are set. Battery starts at 100 here, the one difference from sensor_ctor, where it stays 0. Null
// is returned when memory runs out.
void *thermostat_ctor() {
  auto *p = static_cast<sensor_priv_t *>(std::calloc(1, sizeof(sensor_priv_t)));
  if (p != nullptr) {
    p->ticksSincePoll = 1;
    p->isVirtual = 1;
    p->battery = 100;
  }
  return p;
}

void *sensor_ctor() {
  auto *p = static_cast<sensor_priv_t *>(std::calloc(1, sizeof(sensor_priv_t)));
  if (p != nullptr) {
    p->ticksSincePoll = 1;
    p->isVirtual = 1;
  }
  return p;
}

void *hub_ctor() {
  auto *p = static_cast<hub_priv_t *>(std::calloc(1, sizeof(hub_priv_t)));
  if (p != nullptr) {
    p->active = 1;
  }
  return p;
}

// Pairs with the calloc in the constructors. The records are released as plain memory with no
// destructor run, so a field that owns memory of its own would need its release added here.
void priv_dtor(void *p) { std::free(p); }

}  // namespace

// The pointers refer to static tables that live as long as the program, so the head owns nothing.
// priv_size and the constructor in ops_pair must name the same record type.
obj_model_head_t zk_hub_head = {
    .priv_size = sizeof(hub_priv_t),
    .name = ZK_MODEL_HUB,
    .property = zk_hub_properties.data(),
    .server = zk_hub_servers.data(),
    .notify = zk_hub_notifies.data(),
    .request = zk_hub_requests.data(),
    .subscription = zk_hub_subscriptions.data(),
    .hook_a = hook_none,
    .hook_b = hook_none,
    .ops_pair = {hub_ctor, priv_dtor},
};

// No server or request table is named, in step with the two zeros in sensor_counts. Adding such a
// table means changing both the head and the counts.
obj_model_head_t zk_sensor_head = {
    .priv_size = sizeof(sensor_priv_t),
    .name = ZK_MODEL_SENSOR,
    .property = zk_sensor_properties.data(),
    .notify = zk_sensor_notifies.data(),
    .subscription = zk_sensor_subscriptions.data(),
    .hook_b = hook_none,
    .ops_pair = {sensor_ctor, priv_dtor},
};

obj_model_head_t zk_thermostat_head = {
    .priv_size = sizeof(sensor_priv_t),
    .name = ZK_MODEL_THERMOSTAT,
    .property = zk_thermostat_properties.data(),
    .notify = zk_thermostat_notifies.data(),
    .subscription = zk_thermostat_subscriptions.data(),
    .hook_b = hook_none,
    .ops_pair = {thermostat_ctor, priv_dtor},
};

// Takes a stored device into the table, writes it to the store and starts its report timer, in
// that order. Returns 0 when done and -1 on a null argument, a full table or a failed add; in
// those cases neither the write nor the timer happens.
int thermostat_device_loaded(const char *model, device_node_t *node) {
  if (model == nullptr || node == nullptr) {
    return -1;
  }
  // Tested before the add, so a refused device leaves the table as it was. With ZK_SUBDEVICE_MAX
  // devices present the next one is already refused.
  if (zk_subdevice_count() >= ZK_SUBDEVICE_MAX) {
    morbex_print(1, "\n%s---%d--- sub-device table full (%d), stored device %s not loaded", __func__, __LINE__,
                 ZK_SUBDEVICE_MAX, node->subDeviceId);
    return -1;
  }
  if (zonekeeper_add_device(model, static_cast<const device_node_t *>(node)) != 0) {
    return -1;
  }
  // The write and the timer work on the node found in the table and not on the argument, so the
  // add has to come first. The lookup uses the same model and id that were just added.
  device_node_t *stored = zonekeeper_find_device_safe(model, node->subDeviceId);
  zonekeeper_uci_add_device(stored->head, stored);
  zk_add_report_timer(stored);
  return 0;
}

// Overrides the live state that came with the stored record: until the sensor is heard again it
// counts as offline, whatever was saved. The changes are made before the call below because that
// call adds the node and stores it. Without a private record this step is skipped and the load
// still goes on.
int sensor_device_loaded(const char *model, device_node_t *node) {
  if (sensor_priv_t *p = zk_sensor_priv(node)) {
    obj_copy_text(p->connectionStatus, "offline", sizeof p->connectionStatus);
    p->ticksSincePoll = ZK_TICKS_SINCE_POLL_MAX;
    p->onlineStatus = 0;
    p->isVirtual = 1;
  }
  return thermostat_device_loaded(model, node);
}

// Stored hubs go straight to zonekeeper_add_device, so the sub-device limit and the report timer
// of the other models do not apply. Setup follows registration because it issues reqWifiInfo,
// which is a row of the hub's request table.
void register_hub_model(obj_list_t *list) {
  service_register_model(list, &zk_hub_head, hub_counts, zonekeeper_add_device);
  zk_hub_device_setup();
}

void register_sensor_model(obj_list_t *list) {
  service_register_model(list, &zk_sensor_head, sensor_counts, sensor_device_loaded);
}

void register_thermostat_model(obj_list_t *list) {
  service_register_model(list, &zk_thermostat_head, thermostat_counts, thermostat_device_loaded);
}

// The hub goes first, so its device and p_gw_node are set up before registration of the other two
// models starts loading sub-devices.
void register_object_models(obj_list_t *list) {
  register_hub_model(list);
  register_sensor_model(list);
  register_thermostat_model(list);
}
