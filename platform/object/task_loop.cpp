// Service task: message queue and main loop.
#include "task_loop.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "hub_alive.h"
#include "morbex_log.h"
#include "task_loop_internal.h"

namespace {

// One heap block per message: the header the handler gets, then the text.
struct queued_msg_t {
  queued_msg_t *next;
  zonekeeper_task_msg_t msg;
  char text[];
};

std::atomic<zonekeeper_task_handler_fn> task_handler{nullptr};
queued_msg_t *queue_head = nullptr;
queued_msg_t *queue_tail = nullptr;
int64_t queue_bytes = 0;  // what the queued messages hold, as charged by queued_size
bool stop_requested = false;
bool loop_waiting = false;  // the loop sleeps on the condition variable: a send must wake it

// A message's share of the bound: its cell, its text and the allocator's own word.
int64_t queued_size(const queued_msg_t *m) {
  return static_cast<int64_t>(sizeof(queued_msg_t)) + m->msg.length + 1 + static_cast<int64_t>(sizeof(void *));
}

// Messages taken per turn of the loop: one lock for several hand-overs, while a due
// timer waits at most this many handler runs.
constexpr int TASK_BATCH = 32;

// Detaches up to TASK_BATCH messages from the front of the queue (under the lock).
queued_msg_t *pop_batch() {
  queued_msg_t *first = queue_head;
  queued_msg_t *last = first;
  if (first == nullptr) {
    return nullptr;
  }
  int n = 1;
  queue_bytes -= queued_size(first);
  while (n < TASK_BATCH && last->next != nullptr) {
    last = last->next;
    queue_bytes -= queued_size(last);
    ++n;
  }
  queue_head = last->next;
  if (queue_head == nullptr) {
    queue_tail = nullptr;
  }
  last->next = nullptr;
  return first;
}

}  // namespace

int zonekeeper_task_init(zonekeeper_task_handler_fn handler, int /*count*/) {
  if (handler == nullptr) {
    morbex_print(1, "\n%s---%d--- %s", __func__, __LINE__, "null param");
    return -1;
  }
  task_handler.store(handler);
  return 0;
}

int zonekeeper_task_send_msg(int type, const char *text, int length) {
  if (text == nullptr || length < 0) {
    morbex_print(1, "\n%s---%d--- %s", __func__, __LINE__, "null param");
    return -1;
  }
  auto *m = static_cast<queued_msg_t *>(std::malloc(sizeof(queued_msg_t) + static_cast<size_t>(length) + 1));
  if (m == nullptr) {
    morbex_print(1, "\n%s---%d--- %s", __func__, __LINE__, "mem alloc fail");
    return -1;
  }
  m->next = nullptr;
  m->msg.type = type;
  m->msg.length = length;
  m->msg.text = m->text;
  std::memcpy(m->text, text, static_cast<size_t>(length));
  m->text[length] = '\0';
  bool wake = false;
  {
    std::lock_guard<std::mutex> g(zk_task::lock);
    wake = loop_waiting;
    if (queue_bytes + queued_size(m) <= ZK_TASK_QUEUE_BYTES) {
      if (queue_tail != nullptr) {
        queue_tail->next = m;
      } else {
        queue_head = m;
      }
      queue_tail = m;
      queue_bytes += queued_size(m);
      m = nullptr;
    }
  }
  if (m != nullptr) {
    std::free(m);
    morbex_print(1, "\n%s---%d--- task queue full (%lld bytes queued), message of type %d dropped", __func__, __LINE__,
                 static_cast<long long>(ZK_TASK_QUEUE_BYTES), type);
    return -1;
  }
  if (wake) {
    zk_task::wake.notify_one();  // a busy loop finds the message on its next turn
  }
  return 0;
}

int zonekeeper_task_main_loop(int /*flags*/) {
  std::unique_lock<std::mutex> held(zk_task::lock);
  while (!stop_requested) {
    // The supervisor's sign of life comes from each turn: a callback that never
    // returns stops it, a busy loop keeps it, an idle one wakes for it.
    const int64_t beat_ms = hub_alive_beat();
    const auto now = zk_task::clock::now();
    if (zk_task::run_due_timer(held, now)) {
      continue;
    }
    if (queued_msg_t *batch = pop_batch()) {
      held.unlock();
      while (batch != nullptr) {
        queued_msg_t *m = batch;
        batch = m->next;
        if (const zonekeeper_task_handler_fn handler = task_handler.load()) {
          handler(&m->msg);
        }
        std::free(m);
      }
      held.lock();
      continue;
    }
    auto deadline = zk_task::next_deadline();
    if (beat_ms >= 0) {
      deadline = std::min(deadline, now + std::chrono::milliseconds(beat_ms));
    }
    loop_waiting = true;
    if (deadline == zk_task::clock::time_point::max()) {
      zk_task::wake.wait(held);
    } else {
      zk_task::wake.wait_until(held, deadline);
    }
    loop_waiting = false;
  }
  stop_requested = false;
  return 0;
}

void zonekeeper_task_stop() {
  {
    std::lock_guard<std::mutex> g(zk_task::lock);
    stop_requested = true;
  }
  zk_task::wake.notify_all();
}
