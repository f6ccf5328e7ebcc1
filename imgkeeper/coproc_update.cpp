// MCU and NCP updates.
#include "coproc_update.h"

#include <pthread.h>

#include <cstdio>
#include <mutex>
#include <cstring>

#include "bootcmd.h"
#include "morbex_log.h"
#include "ota_control.h"
#include "ota_device.h"
#include "report_build.h"
#include "service_hooks.h"
#include "service_msg.h"
#include "shell_cmd.h"

namespace {

constexpr int kCmdMax = 256;
constexpr int kVersionOutMax = 4096;

// One MCU flash at a time, the start-up check's included: uplinkd would serve two
// requests one after the other, and the later one would decide what the MCU runs.
std::mutex g_mcu_lock;
bool g_package_flash = false;  // an update's flash ran or runs (under g_mcu_lock)
bool g_check_flashed = false;  // the start-up check flashed the built-in image (under g_mcu_lock)

// The V2 flash thread of the running download (download thread only); its status is
// read after the join.
pthread_t g_flash_thread;
bool g_flash_started = false;
int g_flash_status = 0;

// 0 when upflash reported the image flashed (its exit status 0).
int mcu_flash(const char *image) {
  char command[kCmdMax];
  std::snprintf(command, sizeof command, "upflash -P /tmp/uplinkd -v 0 -o %s -r 3", image);
  const int ret = run_cmd_status(command);
  morbex_print(ret == 0 ? 6 : 1, "%s\"%s\" %s", ret == 0 ? "" : "\n", command, ret == 0 ? "done" : "failed");
  return ret;
}

// The version query: its output, or an empty text when it failed.
void query_version(char (&out)[kVersionOutMax]) {
  run_cmd_capture("upver -P /tmp/uplinkd -t 3000000", out, sizeof out);
}

int package_flash() {
  std::lock_guard<std::mutex> hold(g_mcu_lock);
  g_package_flash = true;
  if (g_check_flashed) {
    // Right behind the check's flash the MCU is still restarting: the daemon learns
    // its version again only from the application, and without it cannot send the
    // MCU into its bootloader. The query waits for the application.
    char out[kVersionOutMax];
    query_version(out);
  }
  return mcu_flash(OTA_MCU_IMAGE);
}

// The start-up check and the V2 flash run on threads of their own rather than in
// forked children: a child of this multi-threaded process may not run the C library's
// popen (a lock held by another thread at the fork stays held in the child).
void *mcu_check_thread(void *) {
  std::lock_guard<std::mutex> hold(g_mcu_lock);
  // An update's image is newer than the built-in one: the check leaves it.
  if (g_package_flash) {
    morbex_print(6, "MCU check skipped: an update flashed the MCU");
    return nullptr;
  }
  char out[kVersionOutMax];
  query_version(out);
  if (std::strstr(out, OTA_MCU_VERSION) != nullptr) {
    morbex_print(6, "child process!n exit");
    return nullptr;
  }
  morbex_print(1, "\nversion is not same \"%s\"  \"%s\"", out, OTA_MCU_VERSION);
  mcu_flash(OTA_MCU_BUILTIN);
  g_check_flashed = true;
  morbex_print(6, "child process!n exit");
  return nullptr;
}

void *mcu_flash_thread(void *) {
  morbex_print(6, "Child process!n");
  g_flash_status = package_flash();
  return nullptr;
}

bool start_thread(pthread_t *id, void *(*fn)(void *), bool detached) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
  const bool ok = pthread_create(id, &attr, fn, nullptr) == 0;
  pthread_attr_destroy(&attr);
  morbex_print(ok ? 6 : 1, ok ? "Parent process!n" : "\nError!n");
  return ok;
}

}  // namespace

int check_mcu_firmware() {
  pthread_t id;
  start_thread(&id, mcu_check_thread, true);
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

int ota_coproc_image_done(const ota_progress_t *record, int generation) {
  if (std::strcmp(record->name, "NCP") == 0) {
    if (generation == UBOOT_V2 && !ota_claim_busy()) {
      return 1;
    }
    request_ncp_ota(record->path, "0");
    return 1;
  }
  if (std::strcmp(record->name, "MCU") != 0) {
    return 0;
  }
  // The flash must not be cut off by a new update on either generation: the busy
  // flag refuses one until this download, and the flash with it, has ended.
  if (!ota_claim_busy()) {
    return 1;
  }
  if (generation == UBOOT_V1) {
    return package_flash() == 0 ? 1 : -1;
  }
  g_flash_status = -1;
  g_flash_started = start_thread(&g_flash_thread, mcu_flash_thread, false);
  return g_flash_started ? 1 : -1;
}

int ota_mcu_flash_wait() {
  if (!g_flash_started) {
    return 0;
  }
  pthread_join(g_flash_thread, nullptr);
  g_flash_started = false;
  return g_flash_status == 0 ? 0 : -1;
}
