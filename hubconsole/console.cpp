#include "console.h"

#include <chrono>

double console_now() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1e6;
}

void console_ingest(console_t *c, wire_event_t &e, const cJSON *json, const unsigned char *raw, size_t rawLen) {
  std::lock_guard<std::mutex> g(c->lock);
  e.seq = event_ring_next(&c->ring);
  const pair_verdict_t v = pair_event(&c->pairs, &e);
  view_apply(&c->view, e, json, raw, rawLen);
  if (v == PAIR_FOLD) return;
  wire_event_json(e, c->scratch);
  event_ring_push(&c->ring, c->scratch);
}

void console_note(console_t *c, const std::string &kind, const std::string &text) {
  wire_event_t e;
  e.t = console_now();
  e.wire = WIRE_CONSOLE;
  e.kind = kind;
  e.text = text;
  e.bytes = text.size();
  console_ingest(c, e, nullptr, nullptr, 0);
}

void console_view_json(console_t *c, std::string &out, uint64_t *version) {
  std::lock_guard<std::mutex> g(c->lock);
  const double now = console_now();
  view_tick(&c->view, now);
  view_json(c->view, now, out);
  if (version != nullptr) *version = c->view.version;
}
