#include "event_ring.h"

#include <chrono>

void event_ring_init(event_ring_t *r, size_t capacity) {
  std::lock_guard<std::mutex> g(r->lock);
  r->slots.assign(capacity == 0 ? 1 : capacity, std::string());
  r->next = 1;
  r->closing = false;
}

uint64_t event_ring_next(event_ring_t *r) {
  std::lock_guard<std::mutex> g(r->lock);
  return r->next;
}

void event_ring_push(event_ring_t *r, const std::string &text) {
  {
    std::lock_guard<std::mutex> g(r->lock);
    r->slots[r->next % r->slots.size()].assign(text);
    ++r->next;
  }
  r->grew.notify_all();
}

bool event_ring_read(event_ring_t *r, uint64_t after, size_t max, int waitMs, ring_batch_t *out) {
  std::unique_lock<std::mutex> g(r->lock);
  out->json.clear();
  out->lost = 0;
  const uint64_t cap = r->slots.size();
  // A reader that counts from an earlier run of the console starts at the oldest.
  if (after >= r->next) after = (r->next > cap ? r->next - cap : 1) - 1;
  out->last = after;
  if (r->next <= after + 1) {
    r->grew.wait_for(g, std::chrono::milliseconds(waitMs), [&] { return r->closing || r->next > after + 1; });
  }
  if (r->closing) return false;
  const uint64_t oldest = r->next > cap ? r->next - cap : 1;
  uint64_t from = after + 1;
  if (from < oldest) {
    out->lost = oldest - from;
    from = oldest;
  }
  out->json += '[';
  size_t n = 0;
  for (uint64_t s = from; s < r->next && n < max; ++s, ++n) {
    if (n > 0) out->json += ',';
    out->json += r->slots[s % cap];
    out->last = s;
  }
  out->json += ']';
  if (n == 0) out->json.clear();
  return true;
}

void event_ring_close(event_ring_t *r) {
  {
    std::lock_guard<std::mutex> g(r->lock);
    r->closing = true;
  }
  r->grew.notify_all();
}
