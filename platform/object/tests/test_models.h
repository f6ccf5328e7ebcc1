// Two small models for the runtime's tests: "test_sensor" carries one property of every
// type code (with aliases), "test_hub" has servers, requests, notifies and subscriptions.
#pragma once

#include <array>
#include <cstdlib>
#include <cstring>

#include "obj_model_decl.h"

namespace test_models {

// Size in bytes of the sensor's private record. The offsets in the property table count from its
// start, and the last row ends at 120 + 16 = 136, beyond it.
inline constexpr uint16_t SENSOR_PRIV = 128;

// The last two columns are offset and size in bytes. They must agree with the constructor, which
// writes virtual at 4 and battery at 20, and no two rows may overlap: deviceName takes bytes 21 to
// 28 and GW_RX_RSSI follows at 29.
inline const std::array<obj_model_property_t, 13> sensor_props = {{
    {"virtual", nullptr, OBJ_TYPE_UINT, 1, 4, 1},
    {"onlineStatus", nullptr, OBJ_TYPE_UINT, 1, 5, 1},
    {"masterSensor", nullptr, OBJ_TYPE_INT, 0, 6, 2},
    {"tempInF", "temp", OBJ_TYPE_DOUBLE, 1, 8, 8},
    {"humidity", "hum", OBJ_TYPE_INT, 1, 16, 4},
    {"battery", nullptr, OBJ_TYPE_UINT, 1, 20, 1},
    {"deviceName", nullptr, OBJ_TYPE_TEXT, 1, 21, 8},
    {"GW_RX_RSSI", nullptr, OBJ_TYPE_UINT, 0, 29, 1},
    {"tempUnit", nullptr, OBJ_TYPE_UNIT, 1, 32, 4},
    {"panId", "pan", OBJ_TYPE_INT32, 0, 36, 4},
    {"settoff", nullptr, OBJ_TYPE_INT64, 0, 40, 8},
    {"count16", nullptr, OBJ_TYPE_UINT, 0, 48, 2},
    {"broken", nullptr, OBJ_TYPE_TEXT, 0, 120, 16},  // lies past the record's end
}};

// Zeroed memory gives every property not set here the value 0. The destructor releases it with
// free, so the two must change together.
inline void *sensor_ctor() {
  auto *p = static_cast<unsigned char *>(std::calloc(1, SENSOR_PRIV));
  if (p != nullptr) {
    p[4] = 1;     // virtual
    p[20] = 100;  // battery
  }
  return p;
}
inline void sensor_dtor(void *p) { std::free(p); }

// Shared by handlers and notifies of both models and not reset here, so a test should compare
// against the value it had before.
inline int handler_calls = 0;
inline int count_handler(device_node_t *, int, void *) { return ++handler_calls; }
inline int count_notify(device_node_t *, void *) { return ++handler_calls; }

inline const std::array<obj_model_notify_t, 1> sensor_notifies = {{{"notifySubdevDel", count_notify}}};
inline const std::array<obj_model_subscription_t, 1> sensor_subs = {{{"propertyNotify", count_handler}}};

// Takes up 31 of the record's 64 bytes: text at 0 to 29, then the status byte at 30.
inline const std::array<obj_model_property_t, 2> hub_props = {{
    {"accountId", nullptr, OBJ_TYPE_TEXT, 0, 0, 30},
    {"wifiStatus", "status", OBJ_TYPE_UINT, 0, 30, 1},
}};
inline const std::array<obj_model_server_t, 2> hub_servers = {{
    {"getSubdevData", count_handler, 0, 0},
    {"deleteSensorNotify", count_handler, 0, 1},
}};
inline const std::array<obj_model_request_t, 1> hub_requests = {{{"getSensorIdList", count_handler, 10}}};
inline const std::array<obj_model_notify_t, 1> hub_notifies = {{{"syncSubDevice", count_notify}}};
inline const std::array<obj_model_subscription_t, 2> hub_subs = {{
    {"syncWifiInfo", count_handler},
    {"propertyNotify", count_handler},  // also the sensor's: the list order decides the _trave forms
}};

// The counts are absent because link fills them in from the array sizes. Servers and requests stay
// null and are given a count of 0.
inline obj_model_head_t sensor_head = {
    .priv_size = SENSOR_PRIV,
    .name = "test_sensor",
    .property = sensor_props.data(),
    .notify = sensor_notifies.data(),
    .subscription = sensor_subs.data(),
    .ops_pair = {sensor_ctor, sensor_dtor},
};

// Sets no ops_pair, so this model has neither constructor nor destructor, unlike the sensor.
inline obj_model_head_t hub_head = {
    .priv_size = 64,
    .name = "test_hub",
    .property = hub_props.data(),
    .server = hub_servers.data(),
    .notify = hub_notifies.data(),
    .request = hub_requests.data(),
    .subscription = hub_subs.data(),
};

// Counts are stored in eight bits, so an array may have at most 255 entries. The device list is
// emptied before the head joins the model list, so no walk meets an uninitialised one. Linking a
// head again drops its devices without freeing them, so the table must be cleared first.
inline void link(obj_model_head_t *head, obj_list_t *list, int props, int servers, int notifies, int requests,
                 int subs) {
  head->property_count = static_cast<uint8_t>(props);
  head->server_count = static_cast<uint8_t>(servers);
  head->notify_count = static_cast<uint8_t>(notifies);
  head->request_count = static_cast<uint8_t>(requests);
  head->subscription_count = static_cast<uint8_t>(subs);
  obj_list_init(&head->devices);
  obj_list_add(&head->link, list);
}

// Model list ends up sensor, hub (each head goes to the front).
inline void register_models(obj_list_t *list) {
  link(&hub_head, list, hub_props.size(), hub_servers.size(), hub_notifies.size(), hub_requests.size(),
       hub_subs.size());
  link(&sensor_head, list, sensor_props.size(), 0, sensor_notifies.size(), 0, sensor_subs.size());
}

}  // namespace test_models
