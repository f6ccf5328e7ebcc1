// The console's HTTP side (cpp-httplib): the page and its script and style
// (compiled in), Chart.js from where the system keeps it, the state as JSON, the
// live stream of events (Server-Sent Events: "log" batches, "view" snapshots,
// "gap" when a slow reader lost events), and the controls (POST, only with
// --control). Every answer carries a content security policy that allows
// scripts from this server alone, so no text from the bus can ever run.
// Requests whose Host is not this console's address are refused (a page of
// another site reaching a console on 127.0.0.1 through a name it controls).
#pragma once

#include <string>

#include "console.h"
#include "controls.h"

inline constexpr int SSE_CLIENTS_MAX = 8;
inline constexpr int SSE_WAIT_MS = 500;    // longest wait for events before a keep-alive
inline constexpr int SSE_BATCH_MAX = 512;  // events per "log" message
inline constexpr int VIEW_EVERY_MS = 250;  // at most this often a new view per stream
inline constexpr int STATE_EVENTS = 1000;  // events the first state answer carries
inline constexpr int WORKERS = SSE_CLIENTS_MAX + 4;

// Serves until web_server_stop (from a signal's thread). 0 after a stop, -1
// (logged) when the address cannot be bound.
int web_server_run(console_t *c, const control_links_t &links);
void web_server_stop();
