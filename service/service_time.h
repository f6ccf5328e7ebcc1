// Wall-clock time of messages and the services' own sleeps. Sleeps of watchdogs and
// retries go through service_sleep_ms so that HUB_TIME_SCALE shortens them like the
// runtime's timers.
#pragma once

#include <cstdint>

// Milliseconds since the epoch: seconds * 1000 + microseconds / 1000 of the wall clock.
int64_t get_time_ms();

// Sleeps ms of hub time (ms / HUB_TIME_SCALE of real time).
void service_sleep_ms(int64_t ms);
