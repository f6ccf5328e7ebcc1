// MCU and NCP updates.
#include "coproc_update.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "bootcmd.h"
#include "morbex_log.h"
#include "ota_control.h"
#include "ota_model.h"
#include "partitions.h"
#include "report_build.h"
#include "service_hooks.h"
#include "service_msg.h"

namespace {

constexpr int kCmdMax = 256;
constexpr int kVersionOutMax = 4096;

void mcu_flash(const char *image) {
  char command[kCmdMax];
  std::snprintf(command, sizeof command, "upflash -P /tmp/uplinkd -v 0 -o %s -r 3", image);
  char out[kVersionOutMax];
  run_cmd_capture(command, out, sizeof out);
}

// The start-up check and the V2 flash run on threads of their own rather than in
// forked children: a child of this multi-threaded process may not run the C library's
// popen (a lock held by another thread at the fork stays held in the child).
void *mcu_check_thread(void *) {
  char out[kVersionOutMax];
  run_cmd_capture("upver -P /tmp/uplinkd -t 3000000", out, sizeof out);
  if (std::strstr(out, OTA_MCU_VERSION) != nullptr) {
    morbex_print(6, "child process!n exit");
    return nullptr;
  }
  morbex_print(1, "\nversion is not same \"%s\"  \"%s\"", out, OTA_MCU_VERSION);
  mcu_flash(OTA_MCU_BUILTIN);
  morbex_print(6, "child process!n exit");
  return nullptr;
}

void *mcu_flash_thread(void *) {
  morbex_print(6, "Child process!n");
  mcu_flash(OTA_MCU_IMAGE);
  return nullptr;
}

bool start_detached(void *(*fn)(void *)) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t id;
  const bool ok = pthread_create(&id, &attr, fn, nullptr) == 0;
  pthread_attr_destroy(&attr);
  morbex_print(ok ? 6 : 1, ok ? "Parent process!n" : "\nError!n");
  return ok;
}

}  // namespace

int check_mcu_firmware() {
  start_detached(mcu_check_thread);
  return 0;
}

int request_ncp_ota(const char *path, const char *version) {
  cJSON *root = ota_build_ncp_ota(path, version);
  if (root == nullptr) {
    morbex_print(1, "\nthe data obj init fail\n");
    return SERVICE_ERR_ZBNET_BUILD;
  }
  send_ack_msg(root);
  cJSON_Delete(root);
  return 0;
}

int get_ncp_version_notify(device_node_t *device, void *record) {
  if (device == nullptr || record == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_NULL_PARAM, 709);
    return SERVICE_ERR_OTHER;
  }
  cJSON *root = ota_build_ncp_version_request();
  if (root == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_CREATE_JSON, 715);
    return SERVICE_ERR_PARAM;
  }
  send_report_msg(root);
  cJSON_Delete(root);
  return 0;
}

int substitute_zigbee_version(device_node_t *device, int event, void *record) {
  auto *msg = static_cast<ota_msg_t *>(record);
  if (device == nullptr || msg == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_NULL_PARAM, 392);
    return SERVICE_ERR_OTHER;
  }
  if (event == SERVICE_EVENT_ANSWER) {
    return 0;
  }
  if (msg->data == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_NULL_PARAM, 402);
    return SERVICE_ERR_OTHER;
  }
  const cJSON *version = cJSON_GetObjectItem(msg->data, "ncpVersion");
  if (version == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_GET_ENTRY, 404);
    return SERVICE_ERR_OTHER;
  }
  if (cJSON_IsString(version) && std::strcmp(version->valuestring, OTA_NCP_VERSION) == 0) {
    return 0;
  }
  request_ncp_ota(OTA_NCP_BUILTIN, OTA_NCP_VERSION);
  return 0;
}

bool ota_coproc_image_done(const ota_progress_t *record, int generation) {
  if (std::strcmp(record->name, "NCP") == 0) {
    if (generation == UBOOT_V2 && !ota_claim_busy()) {
      return true;
    }
    request_ncp_ota(record->path, "0");
    return true;
  }
  if (std::strcmp(record->name, "MCU") != 0) {
    return false;
  }
  // The flash must not be cut off by a new update on either generation: the busy
  // flag refuses one until this download ends.
  if (!ota_claim_busy()) {
    return true;
  }
  if (generation == UBOOT_V1) {
    mcu_flash(OTA_MCU_IMAGE);
  } else {
    start_detached(mcu_flash_thread);
  }
  return true;
}
