// "upgradeDevice", the start routine, the download thread and its progress.
#include "upgrade.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chunk_channel.h"
#include "dispatch.h"
#include "iot_msgq.h"
#include "morbex_log.h"
#include "ota_control.h"
#include "ota_model.h"
#include "partitions.h"
#include "service_msg.h"

namespace {

constexpr int kLastNameMax = 255;

char g_url[OTA_URL_MAX + 1];
ota_slot_t g_slots[OTA_SLOT_COUNT];
ota_head_info_t g_infos[OTA_SLOT_COUNT];
// Null until the image loop of run_download sets it, so a code that reaches ota_down_progress
// before then is not scaled.
ota_slot_t *g_cur_slot = nullptr;
ota_head_info_t *g_cur_info = nullptr;
ota_progress_t g_progress;
ota_progress_hook_fn g_hook = nullptr;
char g_head[OTA_HTTP_HEAD_MAX];

std::atomic<bool> g_thread_flag{false};  // a thread was started and not joined
pthread_t g_thread;

// What the progress hook saw last; reset for each update so that nothing of an
// earlier one hides a report of the new one.
char g_last_name[kLastNameMax + 1];
// -1 lies outside 0 to 100, so the first report of an update counts as a change even when its
// progress is 0.
int g_last_progress = -1;

void notify_report() {
  if (ota_node != nullptr) {
    morbex_exec_notify_callback(OTA_MODEL_NAME, ota_node->subDeviceId, "reportFirmUpV2", nullptr);
  }
}

// The record with status and progress to the hook, unless the download was stopped.
void report_hook(uint8_t status, uint8_t progress) {
  g_progress.status = status;
  g_progress.progress = progress;
  if (g_hook != nullptr && !ota_stop_requested()) {
    g_hook(&g_progress);
  }
}

// The failure report, then the process ends 3 s later (unless a new update stops this one).
[[noreturn]] void fail_exit_now() {
  // _exit skips the stdio flush and the atexit handlers, so buffered output has to be flushed by
  // hand.
  std::fflush(nullptr);
  _exit(255);
}

void fail_and_exit() {
  morbex_print(6, "down error ,end ,3S exit !!!");
  ota_state()->ota_uImage_progess = OTA_PROGRESS_FAILED;
  notify_report();
  // True means the whole 3 s passed. When a stop cuts the wait short this function returns, so
  // callers must return right after it.
  if (ota_sleep_ms(3000)) {
    fail_exit_now();
  }
}

// Finds the byte of ota_priv_t that keeps the status of the named image, by adding a field offset
// from the table to the state's address. A name not in the table gives null, which the caller has
// to check.
uint8_t *status_byte(const char *name) {
  struct row {
    const char *name;
    size_t offset;
  };
  static constexpr row kRows[] = {
      {"NCP", offsetof(ota_priv_t, zigbee_ota_status)},        {"MCU", offsetof(ota_priv_t, upflash_status)},
      {"KERNEL", offsetof(ota_priv_t, soc_kernel_ota_status)}, {"ROOTFS", offsetof(ota_priv_t, soc_rfs_ota_status)},
      {"APP", offsetof(ota_priv_t, soc_app_ota_status)},
  };
  for (const row &r : kRows) {
    if (std::strcmp(name, r.name) == 0) {
      return reinterpret_cast<uint8_t *>(ota_state()) + r.offset;
    }
  }
  return nullptr;
}

// Closes an update. The status bytes tell which kind of image finished, with MCU and NCP tested
// before the system images; then the boot selection is committed and the system reboots. With no
// byte at OTA_PROGRESS_DONE it returns without a reboot.
void final_event() {
  ota_priv_t *s = ota_state();
  if (s->upflash_status == OTA_PROGRESS_DONE || s->zigbee_ota_status == OTA_PROGRESS_DONE) {
    // Waits 45 s in all: ten times 4 s, each adding one point while progress is at most 99, then 5
    // s more. From 95 the value reaches 100 after five rounds and stays there while the waits go
    // on.
    for (int i = 0; i < 10; ++i) {
      if (!ota_sleep_ms(4000)) {
        return;
      }
      if (s->ota_uImage_progess <= 99) {
        ++s->ota_uImage_progess;
        notify_report();
      }
    }
    if (!ota_sleep_ms(5000)) {
      return;
    }
  } else if (s->soc_kernel_ota_status == OTA_PROGRESS_DONE || s->soc_rfs_ota_status == OTA_PROGRESS_DONE ||
             s->soc_app_ota_status == OTA_PROGRESS_DONE) {
    for (int i = 0; i < 2; ++i) {
      if (s->ota_uImage_progess <= 99) {
        s->ota_uImage_progess = static_cast<uint8_t>(s->ota_uImage_progess + 5);
        notify_report();
      }
    }
  } else {
    morbex_print(1, "\nnot thing to update ");
    return;
  }
  // Past this point the update is not stopped any more: the selection is committed.
  if (!ota_claim_busy()) {
    return;
  }
  // Not reported until commit_bootcmd has returned 0; on failure fail_and_exit overwrites it with
  // OTA_PROGRESS_FAILED and reports that instead.
  s->ota_uImage_progess = OTA_PROGRESS_DONE;
  if (commit_bootcmd() != 0) {
    fail_and_exit();
    return;
  }
  morbex_print(2, "\nsystem will reboot after 3s ");
  notify_report();
  ota_sleep_ms(3000);
  system_reboot();
}

// Step 5: the slots the head lists; false when it lists none.
bool match_head(uint64_t *total, uint64_t *lengths) {
  bool found = false;
  for (int i = 0; i < OTA_SLOT_COUNT; ++i) {
    ota_slot_t *slot = &g_slots[i];
    ota_head_info_t *info = &g_infos[i];
    lengths[i] = 0;
    if (slot->state == OTA_SLOT_IDLE) {
      continue;
    }
    char remembered[sizeof slot->entry.name];
    std::memcpy(remembered, slot->entry.name, sizeof remembered);
    // "APP" is looked up as "APP_ZIP" first and, when that fails, as "APP"; "ROOTFS" likewise,
    // while "MCU" is looked up only under its own name.
    const char *zip = std::strcmp(remembered, "APP") == 0      ? "APP_ZIP"
                      : std::strcmp(remembered, "ROOTFS") == 0 ? "ROOTFS_ZIP"
                                                               : nullptr;
    if (zip != nullptr && ota_http_head_parse(g_head, zip, info) == 0) {
      std::snprintf(slot->entry.name, sizeof slot->entry.name, "%s", zip);
    } else if (ota_http_head_parse(g_head, remembered, info) != 0) {
      morbex_print(6, "down %s uImage not exit \n", remembered);
      slot->state = OTA_SLOT_IDLE;
      continue;
    }
    // Any difference counts, an older package version too. Equal versions leave lengths[i] at 0
    // and add nothing to total.
    if (std::strcmp(slot->entry.version, info->version) != 0) {
      morbex_print(6, "%s version need update \r\n", slot->entry.name);
      slot->state = OTA_SLOT_UPDATE;
      lengths[i] = info->length;
      *total += info->length;
    } else {
      morbex_print(6, "%s version is same,continue \r\n", slot->entry.name);
      slot->state = OTA_SLOT_IDLE;
    }
    // On success the table name is put back, since status_byte knows "APP" and "ROOTFS" but not
    // the ZIP names.
    if (ota_http_set_complete_info(&slot->entry, info) == 0) {
      std::memcpy(slot->entry.name, remembered, sizeof remembered);
    }
    // Set for a listed slot even when its version is the same, so a package with nothing new is no
    // parse error and run_download goes through to its final report.
    found = true;
  }
  return found;
}

void run_download() {
  if (!ota_sleep_ms(1000)) {
    return;
  }
  if (ota_http_is_remote(g_url)) {
    ota_http_register_down(ota_http_fetch_cb, ota_down_progress);
  } else {
    ota_http_register_down(nullptr, ota_down_progress);
    if (access(g_url, F_OK) != 0) {
      morbex_print(1, "\nfile not exist.\n");
      report_hook(OTA_PROGRESS_FAILED, g_progress.progress);
      return;
    }
  }
  report_hook(OTA_PROGRESS_STARTED, 1);
  if (ota_http_down_head(g_url, g_head, sizeof g_head) != 0) {
    morbex_print(1, "\ndown head fail,exit!!\r\n");
    report_hook(OTA_PROGRESS_FAILED, g_progress.progress);
    return;
  }
  uint64_t total = 0;
  uint64_t lengths[OTA_SLOT_COUNT];
  const bool found = match_head(&total, lengths);
  ota_progress_shares(g_slots, OTA_SLOT_COUNT, lengths, total);
  for (const ota_slot_t &slot : g_slots) {
    if (slot.state == OTA_SLOT_UPDATE) {
      morbex_print(6, "g_uImage->progress_unit %lf \r\n", slot.progress_unit);
      morbex_print(6, "g_uImage->downed_progress %lf \r\n", slot.downed_progress);
    }
  }
  if (!found) {
    morbex_print(1, "\n\"%s\"\r\n", g_head);
    morbex_print(1, "\nparse head error\r\n");
    report_hook(OTA_PROGRESS_FAILED, g_progress.progress);
    return;
  }
  // With total 0 there is no image data to write, so a missing boot selection does not block a
  // package whose versions all match.
  if (total > 0 && !ota_selection_valid()) {
    morbex_print(1, "\nno valid boot selection, update refused\r\n");
    report_hook(OTA_PROGRESS_FAILED, g_progress.progress);
    return;
  }
  for (int i = 0; i < OTA_SLOT_COUNT; ++i) {
    if (ota_stop_requested()) {
      return;
    }
    ota_slot_t *slot = &g_slots[i];
    // Set before ota_http_down_file, because ota_down_progress scales the codes of this image with
    // g_cur_slot.
    g_cur_slot = slot;
    g_cur_info = &g_infos[i];
    std::memcpy(g_progress.path, slot->entry.path, sizeof g_progress.path);
    std::memcpy(g_progress.name, slot->entry.name, sizeof g_progress.name);
    std::memcpy(g_progress.version, slot->entry.version, sizeof g_progress.version);
    g_progress.status = 0;
    if (slot->state == OTA_SLOT_IDLE) {
      continue;
    }
    const int ret = ota_http_down_file(g_cur_info);
    slot->state = OTA_SLOT_IDLE;
    // Tested before ret, so a download cut short by a stop is not reported as a failed one.
    if (ota_stop_requested()) {
      return;
    }
    if (ret != 0) {
      morbex_print(1, "\ndown file fail\r\n");
      ota_down_progress(OTA_PROGRESS_FAILED);
      return;
    }
    morbex_print(6, "down file ok\r\n");
    ota_down_progress(OTA_PROGRESS_DONE);
  }
  // The cleared record has no image name: in ota_progress_cb it touches no status byte, and its
  // OTA_PROGRESS_DONE progress leads to final_event.
  std::memset(&g_progress, 0, sizeof g_progress);
  report_hook(0, OTA_PROGRESS_DONE);
}

}  // namespace

const char *ota_down_url() { return g_url; }

void *ota_down_thread(void * /*arg*/) {
  run_download();
  // The flags of this download; a stopped one leaves them to the new update.
  if (!ota_stop_requested()) {
    ota_clear_busy();
  }
  return nullptr;
}

// A code from 0 to 100 also moves the overall progress, scaled by the share of the current slot;
// another code changes the status alone. The cast keeps the low byte, so -1 is stored as 255.
void ota_down_progress(int code) {
  g_progress.status = static_cast<uint8_t>(code);
  if (g_hook == nullptr || ota_stop_requested()) {
    return;
  }
  if (code >= 0 && code <= 100 && g_cur_slot != nullptr) {
    g_progress.progress = ota_progress_value(g_cur_slot->downed_progress, g_cur_slot->progress_unit, code);
  }
  g_hook(&g_progress);
}

void ota_progress_cb(ota_progress_t *record) {
  if (record == nullptr || ota_node == nullptr) {
    return;
  }
  ota_priv_t *s = ota_state();
  if (std::strncmp(record->name, g_last_name, kLastNameMax) != 0) {
    std::snprintf(g_last_name, sizeof g_last_name, "%.*s", static_cast<int>(sizeof record->name), record->name);
    morbex_print(6, "%s down path \"%s\"", g_last_name, record->path);
  }
  // Repeated values are dropped: 40, 40, 41 notifies twice. A value above 100 is remembered but
  // neither stored in the state nor reported.
  if (record->progress != g_last_progress) {
    g_last_progress = record->progress;
    if (record->progress <= 100) {
      s->ota_uImage_progess = record->progress;
      morbex_print(6, "ota uImage down progress  %d ", record->progress);
      notify_report();
    }
  }
  // Written before the checks below, because final_event chooses its branch from these bytes.
  if (uint8_t *byte = status_byte(record->name)) {
    *byte = record->status;
  }
  if (record->status == OTA_PROGRESS_FAILED) {
    fail_and_exit();
    return;
  }
  if (record->status == OTA_PROGRESS_DONE) {
    ota_image_done(record);
  }
  if (record->progress == OTA_PROGRESS_DONE) {
    final_event();
  }
}

void ota_down_init(ota_progress_hook_fn hook) {
  if (hook != nullptr) {
    g_hook = hook;
  }
  iot_original_msgq_init(12, ota_chunk_recv_cb);
  ota_chunk_init();
}

// A thread that ended by itself still has g_thread_flag set and is joined here too. Must not be
// called on the download thread, which would then wait for itself.
bool ota_down_stop() {
  if (!g_thread_flag.load()) {
    return true;
  }
  if (!ota_request_stop()) {
    return false;
  }
  pthread_join(g_thread, nullptr);
  g_thread_flag.store(false);
  return true;
}

namespace {

// The checks of a request that change nothing; true when it may start.
bool down_acceptable(const char *url) {
  // strnlen reads at most 128 bytes: 127 characters pass, and the terminator then fills the last
  // byte of g_url; 128 are refused.
  if (strnlen(url, OTA_URL_MAX + 1) > static_cast<size_t>(OTA_URL_MAX)) {
    morbex_print(1, "\nurl longer than %d characters, refused", OTA_URL_MAX);
    return false;
  }
  // g_url outlives its download, so the same URL is refused until another one has been accepted.
  if (std::strcmp(url, g_url) == 0) {
    morbex_print(1, "\nurl is same ,Ignor this ota");
    return false;
  }
  if (ota_busy_flag() == OTA_BUSY) {
    morbex_print(1, "\nOTA process is not cancel");
    morbex_print(1, "\n_init local member error");
    return false;
  }
  return true;
}

bool stop_running() {
  if (ota_down_stop()) {
    return true;
  }
  morbex_print(1, "\nOTA process is not cancel");
  morbex_print(1, "\n_init local member error");
  return false;
}

}  // namespace

int morbex_down_start(const char *url, const ota_image_entry_t *entries, int count) {
  morbex_print(6, "morbex_down_start");
  if (url == nullptr || entries == nullptr || count <= 0 || count > OTA_SLOT_COUNT) {
    morbex_print(1, "\npara error");
    return -1;
  }
  // The order matters: a refused URL does not reach stop_running, so the running update goes on.
  // After down_ota_uImage_file has stopped the thread, this second pass finds nothing left to
  // stop.
  if (!down_acceptable(url) || !stop_running()) {
    return -1;
  }
  std::snprintf(g_url, sizeof g_url, "%s", url);
  if (ota_chunk_reset() != 0) {
    morbex_print(1, "\n_init local member error");
    return -1;
  }
  // The old thread has been joined by now, so the shared globals can be rewritten without a lock.
  std::memset(g_slots, 0, sizeof g_slots);
  std::memset(g_infos, 0, sizeof g_infos);
  for (int i = 0; i < count; ++i) {
    g_slots[i].entry = entries[i];
    g_slots[i].state = OTA_SLOT_SELECTED;
  }
  g_cur_slot = nullptr;
  g_cur_info = nullptr;
  std::memset(&g_progress, 0, sizeof g_progress);
  g_last_name[0] = '\0';
  g_last_progress = -1;
  // Must sit between the join and pthread_create: earlier, the old download could run on; later,
  // the new thread could still see the old stop and quit.
  ota_stop_reset();

  const int err = pthread_create(&g_thread, nullptr, ota_down_thread, nullptr);
  if (err == 0) {
    // Set only on success, since a later join needs a valid g_thread.
    g_thread_flag.store(true);
    morbex_print(6, " ota thread create success\n");
  } else {
    morbex_print(6, " pthread_create ota fail : %s\n", std::strerror(err));
  }
  return 0;
}

int down_ota_uImage_file(device_node_t *device, int event, void *record) {
  auto *msg = static_cast<ota_msg_t *>(record);
  if (event != SERVICE_EVENT_EXECUTE || device == nullptr || msg == nullptr) {
    return 0;
  }
  const cJSON *url = msg->data != nullptr ? cJSON_GetObjectItem(msg->data, "upgradeUrl") : nullptr;
  if (url == nullptr || !cJSON_IsString(url)) {
    service_log_fail(__func__, SERVICE_LOG_PARSE_JSON, 283);
    return SERVICE_ERR_OTHER;
  }
  const cJSON *version = cJSON_GetObjectItem(msg->data, "firmVersion");
  if (version == nullptr || !cJSON_IsString(version)) {
    service_log_fail(__func__, SERVICE_LOG_PARSE_JSON, 289);
    return SERVICE_ERR_OTHER;
  }
  // A refused request leaves the running update as it is: its properties, table and
  // selection are rebuilt only once the old download has stopped.
  if (!down_acceptable(url->valuestring) || !stop_running()) {
    return 0;
  }
  ota_image_entry_t *table = nullptr;
  int count = 0;
  get_part_table(&table, &count);

  ota_priv_t *s = ota_priv(device);
  std::snprintf(s->ota_uImage_url, sizeof s->ota_uImage_url, "%s", url->valuestring);
  std::snprintf(s->ota_uImage_version, sizeof s->ota_uImage_version, "%s", version->valuestring);
  if (morbex_down_start(url->valuestring, table, count) != 0) {
    return 0;
  }
  // Cleared for the new update because final_event reads the status bytes: an OTA_PROGRESS_DONE
  // left from an earlier update would count as this one's. The download thread already exists here
  // and sleeps 1 s before its first report.
  s->ota_uImage_progess = 0;
  s->upflash_status = 0;
  s->wifi_ota_status = 0;
  s->zigbee_ota_status = 0;
  s->soc_app_ota_status = 0;
  s->soc_rfs_ota_status = 0;
  s->soc_kernel_ota_status = 0;
  s->soc_app_write_settoff = 0;
  s->soc_rfs_write_settoff = 0;
  s->soc_kernel_write_settoff = 0;
  s->down_settoff = 0;
  return 0;
}
