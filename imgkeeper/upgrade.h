// Image download: the "upgradeDevice" handler, the start routine, the download thread
// that compares the package head with the partition table, writes each image that
// differs and runs its completion action, the progress function given to the library,
// and the progress hook that reports and, at the end, commits the boot selection and
// reboots. One update at a time.
//
// One writer of the device's record: the download thread hands progress,
// completion and failure to the task thread as task messages, and the task thread
// alone writes the record and sends the reports. The blocking steps (transfers, an
// MCU flash, the final waits, the commit and the reboot) stay on the download thread.
//
// A request is checked whole before anything changes: both members present, a URL
// that fits its 128-byte store, not the URL of the running or last update, no MCU or
// NCP flash under way. Only then is a running download stopped and joined, and only
// after that are the partition table, the selection and the URL and version
// properties rebuilt, so nothing of the old download reaches the new one.
#pragma once

#include "obj_model_decl.h"
#include "ota_http.h"
#include "progress.h"

inline constexpr int OTA_URL_MAX = 127;  // characters of the URL store
// Task message type of the download thread's events (progress, completion, failure).
inline constexpr int OTA_TASK_MSG_DOWN = 18;

using ota_progress_hook_fn = void (*)(ota_progress_t *record);

// Server handler of "upgradeDevice".
int down_ota_uImage_file(device_node_t *device, int event, void *record);

// Start-up: stores the hook, joins record queue 12, initialises the exchange.
void ota_down_init(ota_progress_hook_fn hook);
// True when ota_down_init joined record queue 12.
bool ota_down_joined();

// Starts the update of url over the count entries. 0, or -1 (bad argument, same URL,
// busy, URL too long, no exchange).
int morbex_down_start(const char *url, const ota_image_entry_t *entries, int count);

// Stops a running download thread and waits for it to end. false when the busy flag
// refuses the stop (an MCU or NCP flash or the commit is under way).
bool ota_down_stop();

// The download thread (arg: the number of its download). It hands every event to
// the task thread as a task message and never touches the device's record.
void *ota_down_thread(void *arg);
// The library's progress function (download thread).
void ota_down_progress(int code);
// Task thread: one task message of type OTA_TASK_MSG_DOWN. Events of a download that
// a newer one has replaced are dropped.
void ota_down_task_event(const char *bytes, int length);
// The progress hook (task thread): logs, stores the progress and the image's status
// byte, reports; a failure (255) is reported, and the download thread then ends the
// process.
void ota_progress_cb(ota_progress_t *record);

// The stored URL, for tests and logs.
const char *ota_down_url();
