// Who may stop a running update, and when. The task thread asks a running download
// to stop (a new URL); the download thread claims the busy flag before each step that
// must not be cut off (an MCU or NCP flash, the commit of the boot selection). One
// small lock makes the two exclusive: either the stop wins and the step never starts,
// or the step has started and the stop is refused ("OTA process is not cancel").
// Sleeps and waits of the download thread end early once a stop is asked for.
#pragma once

#include <cstdint>

inline constexpr uint8_t OTA_BUSY = 16;

// The busy flag (0 or OTA_BUSY).
uint8_t ota_busy_flag();
// Sets the busy flag unconditionally.
void set_ota_busy();
// Download thread: sets the busy flag unless a stop was asked for; true when set.
bool ota_claim_busy();
void ota_clear_busy();

// Task thread: asks the running download to stop, unless the busy flag is set (then
// false and nothing changes). Wakes its sleeps and its wait for an answer and makes
// the download library fail its running call.
bool ota_request_stop();
// True once a stop was asked for the running download.
bool ota_stop_requested();
// Clears the stop request (before a new download thread starts).
void ota_stop_reset();

// Sleeps ms of hub time (HUB_TIME_SCALE); false when woken by a stop request.
bool ota_sleep_ms(int64_t ms);

// Hook run by ota_request_stop to wake a waiter elsewhere (the chunk exchange).
using ota_wake_fn = void (*)();
void ota_set_stop_wake(ota_wake_fn fn);
