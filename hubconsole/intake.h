// From what the wires carry to events: a broker message (bus or cloud) or a line
// of the simulator's timeline becomes one wire_event_t with its envelope members
// picked out, its payload cut to the console's bound, and is handed to
// console_ingest. Every input here is outside input: lengths are checked, JSON is
// parsed by cJSON and only read, nothing is trusted to be text.
#pragma once

#include <cstddef>
#include <string_view>

#include "console.h"

// One message from a broker (bus: broker 0, cloud: 1). Called on its thread.
void intake_message(console_t *c, broker_t broker, const char *topic, const void *payload, size_t len);
// One line of the timeline (without its newline). Lines of the bus and cloud
// wires are skipped: the console hears the brokers itself.
void intake_timeline_line(console_t *c, std::string_view line);
