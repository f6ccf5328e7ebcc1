// The page's controls, one table: the cloud methods the hub serves (sent as the
// cloud would, down to the hub), the simulator's sensor steering and its faults.
// Each row names its fields; a request from the page gives values by name, and
// the message is built from them as JSON values (never pasted into a text), with
// every value checked against its field's kind and bound first.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "broker_tap.h"
#include "console.h"

inline constexpr int CONTROL_FIELDS_MAX = 4;
inline constexpr size_t CONTROL_VALUE_MAX = 127;

enum field_kind_t : int { FIELD_TEXT, FIELD_NUMBER, FIELD_BOOL };

struct control_field_t {
  std::string_view name;  // JSON member it becomes
  field_kind_t kind;
  bool required;
  std::string_view initial;  // shown in the form ("{pkg}": the simulator's demo package)
};

enum control_target_t : int {
  TARGET_CLOUD,           // {"method", "traceId", "data": fields} to the hub, as the cloud
  TARGET_ZIGBEE,          // fields as JSON on sim/zigbee/<topic> of the bus
  TARGET_MCU_PIPE,        // "<topic> <value>" line to the MCU simulator's control pipe
  TARGET_COPROC_SILENT,   // sim/coproc/silent 1 on the cloud broker, 0 after the seconds given
  TARGET_BROKER_RESTART,  // asks the simulator's first process to restart the hub's broker
};

struct control_t {
  std::string_view id;
  std::string_view group;  // "cloud", "sensor", "fault"
  std::string_view label;
  control_target_t target;
  std::string_view what;  // method, topic or pipe command
  std::array<control_field_t, CONTROL_FIELDS_MAX> fields;
};

struct control_links_t {
  broker_tap_t *bus = nullptr;
  broker_tap_t *cloud = nullptr;  // may be closed: then the cloud's messages go on the bus
};

// The controls this console offers (simulator rows only with a simulator folder),
// as a JSON array for the page.
void controls_json(const console_t *c, std::string &out);
// Runs control `id` with the JSON object `fields` (text from the page). On success
// the answer holds {"ok":true,"wire","topic","sent","traceId"}; otherwise
// {"ok":false,"error"}. Returns the HTTP status (200, 400, 403, 404, 502).
int control_run(console_t *c, const control_links_t &links, const std::string &request, std::string &answer);
