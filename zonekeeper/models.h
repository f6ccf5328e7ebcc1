// Object models of zonekeeper: the hub itself ("hub_ds"), the remote Zigbee
// temperature and humidity sensors and the thermostat's built-in sensor, declared as
// constant tables, with the private record layouts they describe. Registration loads
// the stored devices and sets up the hub's own device (zk_hub_device_setup,
// hub_methods.h). The tables name the handlers, so this file sits above them; what
// the handlers need of the records (accessors, the report timer) is in devices.h.
// Task thread only (registration runs before the task loop starts).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <cjson/cJSON.h>

#include "obj_model.h"
#include "obj_model_decl.h"

// Owns a node from obj_model_gen_node: a fresh copy that a handler fills and stores.
struct zk_node_deleter {
  void operator()(device_node_t *n) const { obj_model_free_node(n); }
};
using zk_node_ptr = std::unique_ptr<device_node_t, zk_node_deleter>;

inline constexpr const char *ZK_MODEL_HUB = "hub_ds";
inline constexpr const char *ZK_MODEL_SENSOR = "ZK_BT_SNR_QRN-BD307E-XNA_NA";
inline constexpr const char *ZK_MODEL_THERMOSTAT = "ZK_HUBX_THC_QRN-B807D-XNA_NA";

// Counter bounds of the report tick.
inline constexpr uint8_t ZK_TICKS_SINCE_POLL_MAX = 10;
inline constexpr uint8_t ZK_MISSED_REPORTS_MAX = 12;
// Report tick period: ZK_REPORT_TICK_MS plus 0 to ZK_REPORT_TICK_SPREAD_MS - 1.
inline constexpr int64_t ZK_REPORT_TICK_MS = 60000;
inline constexpr int ZK_REPORT_TICK_SPREAD_MS = 5000;
inline constexpr int64_t ZK_MANAGE_TICK_MS = 20000;
inline constexpr int64_t ZK_NONSENSE_NET_TICK_MS = 180000;
// Sensors and thermostat sensors the table holds: the cloud lists at most 30 per
// account (the pending-id list), plus room for the built-in sensor and one joining.
inline constexpr int ZK_SUBDEVICE_MAX = 32;

// Private record of the sensor and thermostat-sensor models (240 bytes).
struct sensor_priv_t {
  uint8_t missedReports;   // report ticks since the last report, up to 12
  uint8_t pendingPolls;    // cloud polls of a virtual sensor without an answer
  uint8_t ticksSincePoll;  // report ticks since the last poll or report, up to 10
  uint8_t inFastPull;      // "using": 1 while in the fast-pull list
  uint8_t isVirtual;       // "virtual": 1 = data from the cloud, not over Zigbee
  uint8_t onlineStatus;
  int16_t masterSensor;  // nonzero for the thermostat's own sensor
  double tempInF;
  int32_t humidity;
  uint8_t battery;
  char connectionStatus[30];
  char version[30];
  char deviceName[50];
  char zigbeeMac[50];
  char BTMac[50];
  int8_t GW_RX_RSSI;
  int32_t tempUnit;  // passed through from the cloud to the Zigbee side
};

// Private record of the hub model (388 bytes).
struct hub_priv_t {
  uint8_t reserved0[5];
  uint8_t active;  // set to 1 by the constructor
  char firmVersion[30];
  uint16_t subDeviceNumber;
  uint8_t wifiStatus;  // 0 = Wi-Fi link up
  char accountId[30];  // empty or "UNKNOW" while unset
  char userName[50];
  char nickName[50];
  char wifiSSID[50];
  char wifiHwVersion[50];
  char wifiSwVersion[50];
  char wifiMac[32];
  char zigbeeVersion[32];
  uint8_t zigbeeChannel;
  int32_t zigbeePanID;
};

// Fixed 34-character id of the hub device made when none is stored.
inline constexpr char ZK_DEFAULT_HUB_ID[] = "zonekeeper-hub-default-00000000000";
static_assert(sizeof ZK_DEFAULT_HUB_ID - 1 == 34);

// The three model heads (registration writes their counts and links).
extern obj_model_head_t zk_hub_head;
extern obj_model_head_t zk_sensor_head;
extern obj_model_head_t zk_thermostat_head;

// Callback of zonekeeper_init_device_table: hub, sensor, thermostat, each linked at
// the front (so the runtime's list reads thermostat, sensor, hub).
void register_object_models(obj_list_t *list);
void register_hub_model(obj_list_t *list);
void register_sensor_model(obj_list_t *list);
void register_thermostat_model(obj_list_t *list);

// Store callbacks: a stored sensor comes up offline and virtual; both get a report timer.
int thermostat_device_loaded(const char *model, device_node_t *node);
int sensor_device_loaded(const char *model, device_node_t *node);

// Model rows, for tests and tools.
extern const std::array<obj_model_property_t, 9> zk_thermostat_properties;
extern const std::array<obj_model_property_t, 13> zk_sensor_properties;
extern const std::array<obj_model_property_t, 13> zk_hub_properties;
extern const std::array<obj_model_server_t, 6> zk_hub_servers;
extern const std::array<obj_model_notify_t, 2> zk_hub_notifies;
extern const std::array<obj_model_request_t, 5> zk_hub_requests;
extern const std::array<obj_model_subscription_t, 8> zk_hub_subscriptions;
extern const std::array<obj_model_notify_t, 5> zk_thermostat_notifies;
extern const std::array<obj_model_subscription_t, 1> zk_thermostat_subscriptions;
extern const std::array<obj_model_notify_t, 5> zk_sensor_notifies;
extern const std::array<obj_model_subscription_t, 3> zk_sensor_subscriptions;
