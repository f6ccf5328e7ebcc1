// wire_log: every packet on a simulator's wire, as its bytes, one JSON line each,
// appended to the file SIM_WIRE_LOG names (the hub simulator's timeline):
//   {"t":SECONDS,"wire":"raw","link":"uart","dir":"in","hex":"AA 00 ...","damaged":N}
// "dir" is seen from the hub's CPU (in: towards it); "damaged" (only when not 0)
// counts the bytes the simulator's own fault injection altered or lost in the
// packet. hubpcap turns these lines, with the bus and cloud lines beside them,
// into a pcapng capture. Each line is one write() on an O_APPEND descriptor, so
// the lines of several writers never mix. Without SIM_WIRE_LOG nothing is written
// and nothing costs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace capture {

// Opens the file named by SIM_WIRE_LOG once per process, for packets of the given
// link ("uart", "sdio"). False when the variable is unset or the file cannot be
// opened (said on stderr).
bool wireLogOpenFromEnv(const char *link);
bool wireLogOn();
void wireLogPacket(bool inbound, const uint8_t *p, size_t n, int damaged);

}  // namespace capture
