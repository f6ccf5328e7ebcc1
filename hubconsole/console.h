// The console's shared state: the settings, the one intake lock that orders
// every event (pairing, the view, the ring), and the parts the threads share.
// Threads: one per broker (libmosquitto's), the timeline follower, the sim
// watcher, and the HTTP server's workers (readers of the ring and the view).
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

#include "event_ring.h"
#include "hub_view.h"
#include "pairing.h"

inline constexpr size_t RING_DEFAULT = 4096;
inline constexpr size_t RING_MAX = 1u << 20;
inline constexpr size_t TEXT_DEFAULT = 2048;  // payload bytes shown per event
inline constexpr size_t TEXT_MAX = 65536;

struct console_settings_t {
  std::string busUrl;
  std::string cloudUrl;  // empty: no cloud broker
  std::string timeline;  // the simulator's timeline.jsonl, or empty
  std::string simRoot;   // the simulator's folder: controls of its peers, boot selection
  std::string listen = "127.0.0.1";
  int port = 8086;
  size_t ring = RING_DEFAULT;
  size_t maxText = TEXT_DEFAULT;
  bool control = false;
  std::string hubId = "hub";  // the cloud's name of the hub: cloud/<id>/down
  std::string packageBase;    // URL base of the simulator's packages ("http://127.0.0.1:P/")
  int waitMs = 5000;          // how long the first connection to each broker may take
  std::string chartJs;        // Chart.js as the system installs it
};

struct console_t {
  console_settings_t set;
  std::mutex lock;  // intake: pairs, view, ring order
  event_ring_t ring;
  pair_table_t pairs;
  hub_view_t view;
  std::string scratch;
  double startedAt = 0;  // names this run: a page from an earlier one starts afresh
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> controlCount{0};
};

double console_now();
// Takes one event: pairs it, applies it to the view, and keeps it in the ring
// unless the pairing folds it. json/raw as for view_apply.
void console_ingest(console_t *c, wire_event_t &e, const cJSON *json, const unsigned char *raw, size_t rawLen);
// A line of the console's own (broker lost, an action sent) on the "console" wire.
void console_note(console_t *c, const std::string &kind, const std::string &text);
// The view's text, as of now.
void console_view_json(console_t *c, std::string &out, uint64_t *version);
