// The update manager's device: the private record of a "hub_ds_ota" node, the
// current device `ota_node` that every handler works on, and the message record
// `ota_msg_t` that carries a request or notification to a handler. Below the model
// declaration and every handler, so that the handlers never reach up into the model
// that lists them.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>

#include "obj_model_decl.h"

inline constexpr const char *OTA_MODEL_NAME = "hub_ds_ota";
inline constexpr int OTA_PRIV_SIZE = 944;

// Private record of the device (944 bytes; bytes 909 to 911 are unused).
struct ota_priv_t {
  char upver[65];  // MCU firmware version
  char wifiSwVersion[65];
  char zigbee_version[65];  // NCP firmware version
  char socVersion[65];      // this program's version
  char default_soc_rfs_version[65];
  char default_soc_kernel_version[65];
  char ota_uImage_url[256];
  char ota_uImage_version[256];
  uint8_t ota_uImage_progess;
  uint8_t upflash_status;
  uint8_t wifi_ota_status;
  uint8_t zigbee_ota_status;
  uint8_t soc_app_ota_status;
  uint8_t soc_rfs_ota_status;
  uint8_t soc_kernel_ota_status;
  uint8_t unused[3];
  int64_t soc_app_write_settoff;
  int64_t soc_rfs_write_settoff;
  int64_t soc_kernel_write_settoff;
  int64_t down_settoff;
};
static_assert(sizeof(ota_priv_t) == OTA_PRIV_SIZE, "private record size");
static_assert(offsetof(ota_priv_t, socVersion) == 195, "socVersion offset");
static_assert(offsetof(ota_priv_t, ota_uImage_url) == 390, "url offset");
static_assert(offsetof(ota_priv_t, ota_uImage_version) == 646, "version offset");
static_assert(offsetof(ota_priv_t, ota_uImage_progess) == 902, "progress offset");
static_assert(offsetof(ota_priv_t, soc_app_write_settoff) == 912, "settoff offset");

inline constexpr int OTA_TEXT_LEN = 40;
inline constexpr int OTA_TRACE_LEN = 36;

// Message record of the dispatcher and the notifications (164 bytes on the hub).
struct ota_msg_t {
  char traceId[OTA_TRACE_LEN];
  char subDeviceId[OTA_TEXT_LEN];
  char deviceModel[OTA_TEXT_LEN];
  char method[OTA_TEXT_LEN];
  cJSON *data;    // borrowed: the message's "data" member
  cJSON *result;  // borrowed: the message's "result" member
};
static_assert(sizeof(void *) != 4 || sizeof(ota_msg_t) == 164, "message record layout");

// The current device, set at start-up by the model's registration (ota_model.h);
// every handler works on it.
extern device_node_t *ota_node;

// Private record of a node of this model.
inline ota_priv_t *ota_priv(device_node_t *node) { return static_cast<ota_priv_t *>(node->priv); }
// ota_node's private record.
inline ota_priv_t *ota_state() { return ota_priv(ota_node); }
