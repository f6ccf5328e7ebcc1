// Hub time for tests and the simulator: HUB_TIME_SCALE (a positive number, default 1)
// divides every timer period and every sleep of the programs' own watchdogs and
// retries, so minutes of hub time pass in seconds. On the hub it is unset.
// One reading for every program: the object runtime's timers, the services' sleeps
// and cobridge's watchdog all come here.
#pragma once

#include <cstdint>

// HUB_TIME_SCALE as read at first use (1 when unset or not a positive number, which
// is logged once).
double hub_time_scale();

// ms of hub time in real milliseconds (at least 1 for a positive ms, 0 otherwise).
int64_t hub_scale_ms(int64_t ms);

// Sleeps ms of hub time on the calling thread, through interruptions.
void hub_sleep_ms(int64_t ms);
