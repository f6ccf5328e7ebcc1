// The bounded ring of events the page reads: the last N event texts (JSON) with
// their sequence numbers. One writer lock; readers copy out a batch after a
// sequence number and may wait for the next event. Slots keep their string's
// storage, so after the ring has filled once a push allocates only when an event
// is longer than the one it replaces: memory stays flat however long it runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct event_ring_t {
  std::mutex lock;
  std::condition_variable grew;
  std::vector<std::string> slots;
  uint64_t next = 1;  // sequence number of the next event
  bool closing = false;
};

void event_ring_init(event_ring_t *r, size_t capacity);
// The sequence number the next pushed event gets (caller holds no lock).
uint64_t event_ring_next(event_ring_t *r);
// Stores text as event `seq`, which must be event_ring_next(): called only by the
// one intake path, under its own lock.
void event_ring_push(event_ring_t *r, const std::string &text);

struct ring_batch_t {
  std::string json;   // "[e1,e2,...]" (empty when nothing new)
  uint64_t last = 0;  // sequence number of the last event copied
  uint64_t lost = 0;  // events after `after` that the ring no longer holds
};

// Copies up to `max` events after `after` into out, waiting up to waitMs for the
// first when there is none. False when the ring is closing.
bool event_ring_read(event_ring_t *r, uint64_t after, size_t max, int waitMs, ring_batch_t *out);
// Wakes every reader for good (shutdown).
void event_ring_close(event_ring_t *r);
