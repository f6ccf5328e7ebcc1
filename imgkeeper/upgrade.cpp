// "upgradeDevice", the start routine, the download thread and its progress.
#include "upgrade.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chunk_channel.h"
#include "coproc_update.h"
#include "image_kinds.h"
#include "iot_msgq.h"
#include "morbex_log.h"
#include "ota_control.h"
#include "ota_device.h"
#include "partitions.h"
#include "report_build.h"
#include "service_hooks.h"
#include "service_msg.h"
#include "service_notify.h"
#include "task_loop.h"

namespace {

constexpr int kLastNameMax = 255;
constexpr int kPostTries = 500;  // a full task queue is waited out this many times
constexpr useconds_t kPostPauseUs = 10000;

// Download state. Set by the task thread before a download thread starts; from then
// on the download thread alone uses it, until the task thread has joined it again.
char g_url[OTA_URL_MAX + 1];
ota_slot_t g_slots[OTA_SLOT_COUNT];
ota_head_info_t g_infos[OTA_SLOT_COUNT];
ota_slot_t *g_cur_slot = nullptr;
ota_head_info_t *g_cur_info = nullptr;
ota_progress_t g_progress;
char g_head[OTA_HTTP_HEAD_MAX];
uint32_t g_run = 0;         // the download the download thread runs
int g_shown = 0;            // the progress (0 ... 100) last handed to the task
unsigned g_done_kinds = 0;  // kinds whose image was written: bit (1 << table index)

// Set at start-up, before any download thread.
ota_progress_hook_fn g_hook = nullptr;
bool g_joined = false;  // record queue 12 joined

// Task thread only.
uint32_t g_task_run = 0;  // the download whose events the task takes
// What the progress hook saw last; reset for each update so that nothing of an
// earlier one hides a report of the new one.
char g_last_name[kLastNameMax + 1];
// -1 lies outside 0 to 100, so the first report of an update counts as a change even when its
// progress is 0.
int g_last_progress = -1;

std::atomic<bool> g_thread_flag{false};  // a thread was started and not joined
pthread_t g_thread;

// What the download thread hands to the task thread (task message OTA_TASK_MSG_DOWN).
// The task thread alone writes the device's record and sends the reports.
enum : uint8_t {
  EV_RECORD = 1,    // the progress record, for the progress hook
  EV_PROGRESS = 2,  // "ota_uImage_progess" becomes progress, and is reported
  EV_ENDED = 3,     // the update ended without a reboot, with its final progress
};
struct down_event_t {
  uint32_t run;
  uint8_t kind;
  uint8_t progress;
  ota_progress_t record;
};

enum class outcome { stopped, failed, ended, rebooting };

void notify_report() {
  if (ota_node != nullptr) {
    morbex_exec_notify_callback(OTA_MODEL_NAME, ota_node->subDeviceId, "reportFirmUpV2", nullptr);
  }
}

// Queues an event for the task thread, unless this download was stopped. A full
// queue is waited out (bounded): an event lost would be a report lost.
void post(uint8_t kind, uint8_t progress) {
  if (ota_stop_requested()) {
    return;
  }
  down_event_t ev{};
  ev.run = g_run;
  ev.kind = kind;
  ev.progress = progress;
  ev.record = g_progress;
  for (int i = 0; i < kPostTries; ++i) {
    if (zonekeeper_task_send_msg(OTA_TASK_MSG_DOWN, reinterpret_cast<const char *>(&ev), sizeof ev) == 0) {
      return;
    }
    usleep(kPostPauseUs);
  }
  morbex_print(1, "\nupdate event %u dropped: task queue full", static_cast<unsigned>(kind));
}

// The record with status and progress to the hook, by way of the task thread.
void report_hook(uint8_t status, uint8_t progress) {
  g_progress.status = status;
  g_progress.progress = progress;
  if (progress <= 100) {
    g_shown = progress;
  }
  if (g_hook != nullptr) {
    post(EV_RECORD, 0);
  }
}

void report_progress(int progress) {
  if (progress <= 100) {
    g_shown = progress;
  }
  post(EV_PROGRESS, static_cast<uint8_t>(progress));
}

// A failure of the image named name (or of the update, name empty): status 255.
void report_failure(const char *name) {
  std::snprintf(g_progress.name, sizeof g_progress.name, "%s", name);
  report_hook(OTA_PROGRESS_FAILED, g_progress.progress);
}

// Steps 5 and 6 of the last event: progress to the end, the boot switch, the reboot.
outcome final_event() {
  const ota_image_kind_t *mcu = ota_image_kind("MCU");
  const ota_image_kind_t *ncp = ota_image_kind("NCP");
  auto done = [](const ota_image_kind_t *k) { return k != nullptr && (g_done_kinds & ota_image_kind_bit(k)) != 0; };
  bool system = false;
  for (int i = 0; i < OTA_SYSTEM_KINDS; ++i) {
    system = system || done(ota_system_kind(i));
  }
  if (done(mcu) || done(ncp)) {
    for (int i = 0; i < 10; ++i) {
      if (!ota_sleep_ms(4000)) {
        return outcome::stopped;
      }
      if (g_shown <= 99) {
        report_progress(g_shown + 1);
      }
    }
    if (!ota_sleep_ms(5000)) {
      return outcome::stopped;
    }
  } else if (system) {
    for (int i = 0; i < 2; ++i) {
      if (g_shown <= 99) {
        report_progress(g_shown + 5);
      }
    }
  } else {
    // The hub already runs what the package holds: the update is over, and the
    // cloud hears so.
    morbex_print(1, "\nnot thing to update ");
    post(EV_ENDED, OTA_PROGRESS_DONE);
    return outcome::ended;
  }
  // An MCU flash still running decides before anything is switched.
  if (ota_mcu_flash_wait() != 0) {
    morbex_print(1, "\nMCU flash failed, not switched");
    report_failure("MCU");
    return outcome::failed;
  }
  // Past this point the update is not stopped any more: the selection is committed.
  if (!ota_claim_busy()) {
    return outcome::stopped;
  }
  if (commit_bootcmd() != 0) {
    report_failure("");
    return outcome::failed;
  }
  morbex_print(2, "\nsystem will reboot after 3s ");
  report_progress(OTA_PROGRESS_DONE);
  ota_sleep_ms(3000);
  system_reboot();
  return outcome::rebooting;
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
    const ota_image_kind_t *kind = ota_image_kind(remembered);
    const char *zip = kind != nullptr ? kind->zip_name : nullptr;
    if (zip != nullptr && ota_http_head_parse(g_head, zip, info) == 0) {
      std::snprintf(slot->entry.name, sizeof slot->entry.name, "%s", zip);
    } else if (ota_http_head_parse(g_head, remembered, info) != 0) {
      morbex_print(6, "down %s uImage not exit \n", remembered);
      slot->state = OTA_SLOT_IDLE;
      continue;
    }
    if (std::strcmp(slot->entry.version, info->version) != 0) {
      morbex_print(6, "%s version need update \r\n", slot->entry.name);
      slot->state = OTA_SLOT_UPDATE;
      lengths[i] = info->length;
      *total += info->length;
    } else {
      morbex_print(6, "%s version is same,continue \r\n", slot->entry.name);
      slot->state = OTA_SLOT_IDLE;
    }
    if (ota_http_set_complete_info(&slot->entry, info) == 0) {
      std::memcpy(slot->entry.name, remembered, sizeof remembered);
    }
    found = true;
  }
  return found;
}

// Every image to write has its partition: none is written otherwise.
bool slots_resolved() {
  for (const ota_slot_t &slot : g_slots) {
    if (slot.state == OTA_SLOT_UPDATE && slot.entry.path[0] == '\0') {
      morbex_print(1, "\nno partition to write %s to, update refused\r\n", slot.entry.name);
      return false;
    }
  }
  return true;
}

outcome download_slots() {
  for (int i = 0; i < OTA_SLOT_COUNT; ++i) {
    if (ota_stop_requested()) {
      return outcome::stopped;
    }
    ota_slot_t *slot = &g_slots[i];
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
    if (ota_stop_requested()) {
      return outcome::stopped;
    }
    if (ret != 0) {
      morbex_print(1, "\ndown file fail\r\n");
      ota_down_progress(OTA_PROGRESS_FAILED);
      return outcome::failed;
    }
    morbex_print(6, "down file ok\r\n");
    ota_down_progress(OTA_PROGRESS_DONE);
    // The completion action runs here, on the download thread: the task thread
    // keeps serving while an MCU flash runs.
    if (ota_image_done(&g_progress) != 0) {
      report_failure(g_progress.name);
      return outcome::failed;
    }
    if (const ota_image_kind_t *kind = ota_image_kind(g_progress.name)) {
      g_done_kinds |= ota_image_kind_bit(kind);
    }
  }
  return outcome::ended;
}

outcome run_download() {
  if (!ota_sleep_ms(1000)) {
    return outcome::stopped;
  }
  if (ota_http_is_remote(g_url)) {
    ota_http_register_down(ota_http_fetch_cb, ota_down_progress);
  } else {
    ota_http_register_down(nullptr, ota_down_progress);
    if (access(g_url, F_OK) != 0) {
      morbex_print(1, "\nfile not exist.\n");
      report_hook(OTA_PROGRESS_FAILED, g_progress.progress);
      return outcome::failed;
    }
  }
  report_hook(OTA_PROGRESS_STARTED, 1);
  if (ota_http_down_head(g_url, g_head, sizeof g_head) != 0) {
    morbex_print(1, "\ndown head fail,exit!!\r\n");
    report_hook(OTA_PROGRESS_FAILED, g_progress.progress);
    return outcome::failed;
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
    return outcome::failed;
  }
  if (total > 0 && !ota_selection_valid()) {
    morbex_print(1, "\nno valid boot selection, update refused\r\n");
    report_hook(OTA_PROGRESS_FAILED, g_progress.progress);
    return outcome::failed;
  }
  if (!slots_resolved()) {
    report_hook(OTA_PROGRESS_FAILED, g_progress.progress);
    return outcome::failed;
  }
  const outcome o = download_slots();
  if (o != outcome::ended) {
    return o;
  }
  std::memset(&g_progress, 0, sizeof g_progress);
  g_progress.progress = OTA_PROGRESS_DONE;
  return final_event();
}

// The task thread's side of an event of the running download.
void take_event(const down_event_t &ev) {
  if (ev.run != g_task_run || ota_node == nullptr) {
    return;  // from a download that a newer one has replaced
  }
  switch (ev.kind) {
    case EV_RECORD: {
      ota_progress_t record = ev.record;
      if (g_hook != nullptr) {
        g_hook(&record);
      }
      break;
    }
    case EV_PROGRESS:
      ota_state()->ota_uImage_progess = ev.progress;
      notify_report();
      break;
    case EV_ENDED:
      // Ended without a reboot: the same package may be asked for again, also by a
      // cloud that answers the final report at once.
      g_url[0] = '\0';
      ota_state()->ota_uImage_progess = ev.progress;
      notify_report();
      break;
    default:
      break;
  }
}

}  // namespace

const char *ota_down_url() { return g_url; }

void *ota_down_thread(void *arg) {
  g_run = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
  const outcome o = run_download();
  // A flash started by this download ends before the busy flag goes.
  ota_mcu_flash_wait();
  if (o == outcome::failed && ota_sleep_ms(3000)) {
    // The failure report is out; the process ends (unless a new update stopped this one).
    std::fflush(nullptr);
    _exit(255);
  }
  // The flags of this download; a stopped one leaves them to the new update.
  if (!ota_stop_requested()) {
    ota_clear_busy();
  }
  return nullptr;
}

void ota_down_progress(int code) {
  g_progress.status = static_cast<uint8_t>(code);
  if (g_hook == nullptr) {
    return;
  }
  uint8_t progress = g_progress.progress;
  if (code >= 0 && code <= 100 && g_cur_slot != nullptr) {
    progress = ota_progress_value(g_cur_slot->downed_progress, g_cur_slot->progress_unit, code);
  }
  report_hook(static_cast<uint8_t>(code), progress);
}

void ota_down_task_event(const char *bytes, int length) {
  if (bytes == nullptr || length != static_cast<int>(sizeof(down_event_t))) {
    return;
  }
  down_event_t ev;
  std::memcpy(&ev, bytes, sizeof ev);
  take_event(ev);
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
  if (record->progress != g_last_progress) {
    g_last_progress = record->progress;
    if (record->progress <= 100) {
      s->ota_uImage_progess = record->progress;
      morbex_print(6, "ota uImage down progress  %d ", record->progress);
      notify_report();
    }
  }
  const ota_image_kind_t *kind = ota_image_kind(record->name);
  if (kind != nullptr && kind->status_offset != OTA_NO_STATUS) {
    reinterpret_cast<uint8_t *>(s)[kind->status_offset] = record->status;
  }
  if (record->status == OTA_PROGRESS_FAILED) {
    // The download thread ends the process 3 s after this report.
    morbex_print(6, "down error ,end ,3S exit !!!");
    s->ota_uImage_progess = OTA_PROGRESS_FAILED;
    notify_report();
  }
}

void ota_down_init(ota_progress_hook_fn hook) {
  if (hook != nullptr) {
    g_hook = hook;
  }
  g_joined = iot_original_msgq_init(12, ota_chunk_recv_cb) == 0;
  ota_chunk_init();
}

bool ota_down_joined() { return g_joined; }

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

// The checks of a request that change nothing: 0 when it may start, else the result
// code of its refusal.
int down_refusal(const char *url) {
  if (strnlen(url, OTA_URL_MAX + 1) > static_cast<size_t>(OTA_URL_MAX)) {
    morbex_print(1, "\nurl longer than %d characters, refused", OTA_URL_MAX);
    return SERVICE_ERR_PARAM;
  }
  if (std::strcmp(url, g_url) == 0) {
    morbex_print(1, "\nurl is same ,Ignor this ota");
    return SERVICE_ERR_BUSY;
  }
  if (ota_busy_flag() == OTA_BUSY) {
    morbex_print(1, "\nOTA process is not cancel");
    morbex_print(1, "\n_init local member error");
    return SERVICE_ERR_BUSY;
  }
  return 0;
}

bool stop_running() {
  if (ota_down_stop()) {
    return true;
  }
  morbex_print(1, "\nOTA process is not cancel");
  morbex_print(1, "\n_init local member error");
  return false;
}

// The sender of a refused "upgradeDevice" hears of it (the row's acknowledge flag).
int refuse(const ota_msg_t *msg, int code) {
  if (cJSON *ack = ota_build_error_ack(msg->method, msg->traceId, code)) {
    send_ack_msg(ack);
    cJSON_Delete(ack);
  }
  return code;
}

}  // namespace

int morbex_down_start(const char *url, const ota_image_entry_t *entries, int count) {
  morbex_print(6, "morbex_down_start");
  if (url == nullptr || entries == nullptr || count <= 0 || count > OTA_SLOT_COUNT) {
    morbex_print(1, "\npara error");
    return -1;
  }
  if (down_refusal(url) != 0 || !stop_running()) {
    return -1;
  }
  std::snprintf(g_url, sizeof g_url, "%s", url);
  if (ota_chunk_reset() != 0) {
    morbex_print(1, "\n_init local member error");
    return -1;
  }
  std::memset(g_slots, 0, sizeof g_slots);
  std::memset(g_infos, 0, sizeof g_infos);
  for (int i = 0; i < count; ++i) {
    g_slots[i].entry = entries[i];
    g_slots[i].state = OTA_SLOT_SELECTED;
  }
  g_cur_slot = nullptr;
  g_cur_info = nullptr;
  std::memset(&g_progress, 0, sizeof g_progress);
  g_shown = 0;
  g_done_kinds = 0;
  g_last_name[0] = '\0';
  g_last_progress = -1;
  ota_stop_reset();

  // Events of an earlier download still queued are not taken for this one's.
  ++g_task_run;
  const int err = pthread_create(&g_thread, nullptr, ota_down_thread, reinterpret_cast<void *>(uintptr_t{g_task_run}));
  if (err == 0) {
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
    return refuse(msg, SERVICE_ERR_OTHER);
  }
  const cJSON *version = cJSON_GetObjectItem(msg->data, "firmVersion");
  if (version == nullptr || !cJSON_IsString(version)) {
    service_log_fail(__func__, SERVICE_LOG_PARSE_JSON, 289);
    return refuse(msg, SERVICE_ERR_OTHER);
  }
  // A refused request leaves the running update as it is: its properties, table and
  // selection are rebuilt only once the old download has stopped.
  if (const int code = down_refusal(url->valuestring); code != 0) {
    refuse(msg, code);
    return 0;
  }
  if (!stop_running()) {
    refuse(msg, SERVICE_ERR_BUSY);
    return 0;
  }
  ota_image_entry_t *table = nullptr;
  int count = 0;
  get_part_table(&table, &count);

  ota_priv_t *s = ota_priv(device);
  std::snprintf(s->ota_uImage_url, sizeof s->ota_uImage_url, "%s", url->valuestring);
  std::snprintf(s->ota_uImage_version, sizeof s->ota_uImage_version, "%s", version->valuestring);
  if (morbex_down_start(url->valuestring, table, count) != 0) {
    refuse(msg, SERVICE_ERR_OTHER);
    return 0;
  }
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
