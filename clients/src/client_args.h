// Numeric command-line arguments of the MCU command-line clients.
//
// Counts, versions and time-outs are base-10 with strtol semantics (leading
// digits count, trailing text is ignored, no digits give 0). They are kept in
// signed 32 bits; values beyond that range are held at its ends, as a 32-bit
// long does on the hub, so a host build reads them the same way.
#pragma once

#include <cstdint>

int32_t argToInt32(const char *text);
