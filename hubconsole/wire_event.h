// One event of one wire as the console shows it: where it came from, the few
// members the page filters on, the text (bounded; bytes as hex for raw records),
// and what the pairing found. Filled by intake, read by pairing and the view,
// turned into one JSON line for the ring.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

enum wire_t : int { WIRE_UART, WIRE_SDIO, WIRE_BUS, WIRE_CLOUD, WIRE_HUB, WIRE_CONSOLE, WIRE_COUNT };
inline constexpr std::array<std::string_view, WIRE_COUNT> WIRE_NAMES = {"uart",  "sdio", "bus",
                                                                        "cloud", "hub",  "console"};

// Direction as the page shows it: towards the hub's programs or away from them.
enum dir_t : int { DIR_NONE, DIR_DOWN, DIR_UP, DIR_COUNT };
inline constexpr std::array<std::string_view, DIR_COUNT> DIR_NAMES = {"", "down", "up"};

inline constexpr int EVENT_FIELD_MAX = 128;  // topic, method, trace id, device, kind

struct wire_event_t {
  uint64_t seq = 0;  // set by the ring
  double t = 0;      // seconds since the epoch
  wire_t wire = WIRE_HUB;
  dir_t dir = DIR_NONE;
  std::string kind;    // uart: data, ack, sync, probe, event; bus: json, raw; hub: process, ...
  std::string topic;   // bus and cloud topic; uart "hub>mcu"
  std::string method;  // envelope "method"
  std::string trace;   // envelope "traceId"
  std::string device;  // "deviceId" or "subDeviceId" of the addressed device
  std::string text;    // payload text or hex, cut to the console's bound
  size_t bytes = 0;    // payload bytes before any cut
  bool cut = false;
  int linkSeq = -1;  // uart frame sequence number (low four bits)
  // Pairing results.
  uint64_t pairedWith = 0;  // the request this answers (0: none)
  double pairMs = -1;       // time since that request
  uint64_t retryOf = 0;     // a link frame sent again: the first send
  int acked = 0;            // link frames this acknowledgement settles
  uint32_t folded = 0;      // idle probes and their acks folded just before this event
};

// The event as one JSON object text (short member names, see page/console.js).
void wire_event_json(const wire_event_t &e, std::string &out);
