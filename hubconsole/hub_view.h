// The hub as the page shows it, kept up from the events: the programs and the two
// links, the brokers, the sensor table as the hub reports it towards the cloud
// (queue 11) with each sensor's readings over time, the boot slots and the update.
// Bounded: at most VIEW_SENSORS_MAX sensors, VIEW_HISTORY_MAX readings each,
// VIEW_PROGRAMS_MAX programs. Not thread-safe: intake holds its lock.
#pragma once

#include <cjson/cJSON.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>

#include "update_track.h"
#include "wire_event.h"

inline constexpr int VIEW_SENSORS_MAX = 64;
inline constexpr int VIEW_HISTORY_MAX = 240;
inline constexpr int VIEW_PROGRAMS_MAX = 32;
inline constexpr std::array<std::string_view, 3> SLOT_NAMES = {"kernel", "rootfs", "app"};
inline constexpr double MCU_ALIVE_S = 1.0;  // the link probes every 200 ms; silence beyond this is no MCU

struct view_program_t {
  bool up = false;
  int pid = 0;
  double since = 0;
  int starts = 0;
  std::string lastExit;  // "status 255", "stopped"
  double exitAt = 0;
};

struct view_reading_t {
  double t;
  double temp;
  double humidity;
};

struct view_sensor_t {
  std::string name, model, mac, state;  // state: online, offline, virtual
  double temp = NAN, humidity = NAN;
  int battery = -1;
  std::string rssi;
  double at = 0;  // last report
  std::deque<view_reading_t> history;
};

struct view_broker_t {
  bool known = false;
  bool up = false;
  double since = 0;
  int losses = 0;
  double lastGapS = 0;
};

struct view_slot_t {
  std::array<std::string, 2> version;  // slot a, slot b
};

struct hub_view_t {
  std::map<std::string, view_program_t> programs;
  bool mcuReady = false;
  double mcuReadySince = 0, mcuLast = 0, mcuAliveSince = 0;
  bool mcuAlive = false;
  uint64_t probes = 0;
  double coprocUpSince = 0, coprocLast = 0;
  int coprocBringUps = 0;
  std::array<view_broker_t, 2> brokers;  // bus, cloud
  std::map<std::string, view_sensor_t> sensors;
  std::string selected, booted;  // boot selection letters (kernel, rootfs, app)
  std::array<view_slot_t, 3> slots;
  std::string reported;  // the hub's last version answer, JSON object text
  int reboots = 0;
  update_track_t update;
  uint64_t version = 0;  // counts changes, so the server sends the view only then
};

enum broker_t : int { BROKER_BUS, BROKER_CLOUD };

// Applies one event; json is the event's payload parsed (null when it is no JSON),
// raw/rawLen the payload bytes of a raw record.
void view_apply(hub_view_t *v, const wire_event_t &e, const cJSON *json, const unsigned char *raw, size_t rawLen);
void view_broker(hub_view_t *v, broker_t b, bool up, double t);
// The boot selection committed now and the one booted last (the simulator's files).
void view_selection(hub_view_t *v, const std::string &selected, const std::string &booted);
// Time-driven state (the MCU's liveness) as of now.
void view_tick(hub_view_t *v, double now);
// The view as one JSON object text.
void view_json(const hub_view_t &v, double now, std::string &out);
