// Declaration of "hub_ds_ota" and its registration.
#include "ota_model.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "coproc_update.h"
#include "device_store.h"
#include "device_table.h"
#include "morbex_log.h"
#include "report.h"
#include "service_model.h"
#include "service_notify.h"
#include "task_loop.h"
#include "upgrade.h"

namespace {

// The last two numbers of a row are the offset and size of the field in ota_priv_t. The six
// 65-byte texts end at 390, where the url starts; 390 + 256 = 646 is the version, 646 + 256 = 902
// the first status byte, and 936 + 8 = 944 the record size. The static_asserts cover just some
// offsets, so a moved field needs its row changed here too.
constexpr std::array<obj_model_property_t, 19> kProperties{{
    {"upver", nullptr, OBJ_TYPE_TEXT, 1, 0, 65},
    {"wifiSwVersion", "swVersion", OBJ_TYPE_TEXT, 0, 65, 65},
    {"zigbee_version", nullptr, OBJ_TYPE_TEXT, 1, 130, 65},
    {"default_soc_rfs_version", nullptr, OBJ_TYPE_TEXT, 1, 260, 65},
    {"default_soc_kernel_version", nullptr, OBJ_TYPE_TEXT, 1, 325, 65},
    {"socVersion", nullptr, OBJ_TYPE_TEXT, 1, 195, 65},
    {"ota_uImage_version", nullptr, OBJ_TYPE_TEXT, 0, 646, 256},
    {"ota_uImage_url", nullptr, OBJ_TYPE_TEXT, 0, 390, 256},
    {"ota_uImage_progess", nullptr, OBJ_TYPE_UINT, 0, 902, 1},
    {"upflash_status", nullptr, OBJ_TYPE_UINT, 0, 903, 1},
    {"wifi_ota_status", nullptr, OBJ_TYPE_UINT, 0, 904, 1},
    {"zigbee_ota_status", nullptr, OBJ_TYPE_UINT, 0, 905, 1},
    {"soc_app_ota_status", nullptr, OBJ_TYPE_UINT, 0, 906, 1},
    {"soc_rfs_ota_status", nullptr, OBJ_TYPE_UINT, 0, 907, 1},
    {"soc_kernel_ota_status", nullptr, OBJ_TYPE_UINT, 0, 908, 1},
    {"soc_app_write_settoff", nullptr, OBJ_TYPE_INT64, 0, 912, 8},
    {"soc_rfs_write_settoff", nullptr, OBJ_TYPE_INT64, 0, 920, 8},
    {"soc_kernel_write_settoff", nullptr, OBJ_TYPE_INT64, 0, 928, 8},
    {"down_settoff", nullptr, OBJ_TYPE_INT64, 0, 936, 8},
}};

constexpr std::array<obj_model_server_t, 3> kServers{{
    {"upgradeDevice", down_ota_uImage_file, 0, 1},
    {"versionReq", get_gw_obj_version_info, 0, 0},
    {"getTsVersion", get_ts_version_info, 0, 1},
}};

// These rows are reached through morbex_exec_notify_callback, not from the bus. "reqWifiInfo" is
// also a subscription: the notify row serves the local call, the subscription row the incoming
// message.
constexpr std::array<obj_model_notify_t, 3> kNotifies{{
    {"reportFirmUpV2", report_firm_up_v2},
    {"reqWifiInfo", get_wifi_version_notify},
    {"getNcpVersion", get_ncp_version_notify},
}};

// Gives the progress methods a row with a valid handler, so their messages are matched and then
// have no effect.
int progress_ignored(device_node_t *, int, void *) { return 0; }

constexpr std::array<obj_model_subscription_t, 7> kSubscriptions{{
    {"zigbee_ota_progess", progress_ignored},
    {"upflash_progess", progress_ignored},
    {"wifi_ota_progess", progress_ignored},
    {"reqWifiInfo", syc_ota_device_info},
    {"reportZigbeeVersion", substitute_zigbee_version},
    {"syncWifiInfo", syc_ota_device_info},
    {"reportZigbeeProduceInfo", sys_zigbee_produce_test},
}};

// Zeroed memory makes a new record start with empty texts and zero counters; the matching release
// is free.
void *ota_priv_new() { return std::calloc(1, OTA_PRIV_SIZE); }
void ota_priv_free(void *priv) { std::free(priv); }
int ota_hook_b() { return 0; }

// The initialisers go by position, so their order must follow obj_model_head_t. The tables are
// bare pointers without lengths; register_ota_model passes the counts separately.
obj_model_head_t g_head = {
    {nullptr, nullptr},
    OTA_PRIV_SIZE,
    0,
    0,
    0,
    0,
    0,
    OTA_MODEL_NAME,
    kProperties.data(),
    kServers.data(),
    kNotifies.data(),
    nullptr,
    kSubscriptions.data(),
    nullptr,
    ota_hook_b,
    nullptr,
    {nullptr, nullptr},
    {ota_priv_new, ota_priv_free},
};

ota_priv_t make_default_priv() {
  ota_priv_t p{};
  std::strcpy(p.upver, OTA_MCU_VERSION);
  std::strcpy(p.wifiSwVersion, "UNKNOW");
  std::strcpy(p.zigbee_version, OTA_NCP_VERSION);
  std::strcpy(p.default_soc_rfs_version, OTA_ROOTFS_VERSION);
  std::strcpy(p.default_soc_kernel_version, OTA_KERNEL_VERSION);
  std::strcpy(p.socVersion, OTA_SOC_VERSION);
  return p;
}

ota_priv_t g_default_priv = make_default_priv();

const device_node_t g_default_device = {
    {nullptr, nullptr}, "ota_soc_mg", "", &g_default_priv, &g_head,
};

}  // namespace

obj_model_head_t *ota_model_head() { return &g_head; }
const device_node_t *ota_default_device() { return &g_default_device; }

void register_ota_model(obj_list_t *list) {
  // The counts come from the arrays, so an added row is counted by itself. The 0 belongs to the
  // table left null between the notifies and the subscriptions in g_head.
  const service_model_counts_t counts{kProperties.size(), kServers.size(), kNotifies.size(), 0, kSubscriptions.size()};
  service_register_model(list, &g_head, counts, zonekeeper_add_device);

  ota_node = zonekeeper_get_first_node(OTA_MODEL_NAME);
  // The null test must come first, since ota_state() dereferences ota_node. A stored device with
  // socVersion "1.2.81" differs from "1.2.82" and so has the default device added.
  if (ota_node == nullptr || std::strcmp(ota_state()->socVersion, OTA_SOC_VERSION) != 0) {
    zonekeeper_add_device(OTA_MODEL_NAME, &g_default_device);
  }
  // Looked up again so that ota_node is the node the table holds after a possible add.
  ota_node = zonekeeper_get_first_node(OTA_MODEL_NAME);
  if (ota_node == nullptr) {
    morbex_print(1, "\n%s---%d--- %s", __func__, __LINE__, "get entry fail");
    return;
  }

  // The steps from here on need ota_node: the notification and the timer name read its
  // subDeviceId, and the notification finds the device by it.
  ota_down_init(ota_progress_cb);
  check_mcu_firmware();
  morbex_exec_notify_callback(OTA_MODEL_NAME, ota_node->subDeviceId, "reqWifiInfo", nullptr);

  char name[ZK_TIMER_NAME_MAX + 1];
  std::snprintf(name, sizeof name, "%s/%s/%s", OTA_MODEL_NAME, ota_node->subDeviceId, "manage subdevice");
  zonekeeper_task_add_timer(name, 10000, 0, ota_node, ota_manage_subdevice_cb, nullptr);
}

// Works on the global ota_node and ignores the context, so events other than the expiry do
// nothing.
int ota_manage_subdevice_cb(int event, void * /*context*/) {
  if (event == ZK_TIMER_EXPIRED && ota_node != nullptr) {
    morbex_exec_notify_callback(OTA_MODEL_NAME, ota_node->subDeviceId, "getNcpVersion", nullptr);
  }
  return 0;
}
