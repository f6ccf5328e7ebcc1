// Sign of life for the start-up script's supervisor (S90hub): a file whose
// modification time a program's main loop renews, outside the message bus. A loop
// that is stuck (a callback that never returns, a blocked write) stops renewing it,
// and the supervisor restarts the program once the file is older than its bound.
// HUB_ALIVE_FILE names the file; unset or empty, nothing is written.
// One thread per process calls hub_alive_beat: the loop whose progress it vouches for.
#pragma once

#include <cstdint>

// Real milliseconds between two renewals (not hub time: the supervisor reads a clock).
inline constexpr int64_t HUB_ALIVE_PERIOD_MS = 2000;

// Renews the file when HUB_ALIVE_PERIOD_MS have passed since the last renewal (the
// first call always does). Returns the milliseconds until the next renewal is due,
// for the caller's wait bound, or -1 when no file is set.
int64_t hub_alive_beat();
