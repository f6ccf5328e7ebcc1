// Stop requests and the busy flag.
#include "ota_control.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "ota_http.h"
#include "task_loop.h"

namespace {

// Guards each change of g_busy and g_stop, so that testing one and setting the other is a single
// step. The atomics let the plain getters read without it.
std::mutex g_lock;
std::condition_variable g_wake;
std::atomic<uint8_t> g_busy{0};
std::atomic<bool> g_stop{false};
std::atomic<ota_wake_fn> g_stop_wake{nullptr};

}  // namespace

uint8_t ota_busy_flag() { return g_busy.load(); }

void set_ota_busy() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_busy.store(OTA_BUSY);
}

// Claims are not counted: a second one also succeeds, and one ota_clear_busy ends them all.
bool ota_claim_busy() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_stop.load()) {
    return false;
  }
  g_busy.store(OTA_BUSY);
  return true;
}

void ota_clear_busy() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_busy.store(0);
}

bool ota_request_stop() {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_busy.load() == OTA_BUSY) {
      return false;
    }
    g_stop.store(true);
  }
  // The lock is released by now, so the abort and the hook may call functions here that take this
  // non-recursive mutex.
  g_wake.notify_all();
  ota_http_abort();
  if (ota_wake_fn fn = g_stop_wake.load()) {
    fn();
  }
  return true;
}

bool ota_stop_requested() { return g_stop.load(); }

void ota_stop_reset() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_stop.store(false);
}

// The fixed deadline keeps spurious wake-ups from lengthening the sleep, and a stop asked for
// earlier returns false at once.
bool ota_sleep_ms(int64_t ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(zonekeeper_scale_ms(ms));
  std::unique_lock<std::mutex> hold(g_lock);
  return !g_wake.wait_until(hold, until, [] { return g_stop.load(); });
}

void ota_set_stop_wake(ota_wake_fn fn) { g_stop_wake.store(fn); }
