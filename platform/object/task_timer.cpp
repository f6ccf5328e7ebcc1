// Named timers of the service task.
#include <array>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "hub_time_scale.h"
#include "morbex_log.h"
#include "obj_text.h"
#include "task_loop.h"
#include "task_loop_internal.h"

// The lock and the wake-up the queue shares with the timers, and the time scale the
// timers run on: defined here, below the queue and its loop (task_loop.cpp).
namespace zk_task {
std::mutex lock;
std::condition_variable wake;
}  // namespace zk_task

double zonekeeper_time_scale() { return hub_time_scale(); }

int64_t zonekeeper_scale_ms(int64_t ms) { return hub_scale_ms(ms); }

namespace {

using zk_task::clock;

struct timer_slot_t {
  bool used;
  char name[ZK_TIMER_NAME_MAX + 1];
  clock::time_point deadline;
  clock::duration period;  // zero: one-shot
  void *owner;             // kept for the caller; the runtime does not read it
  zonekeeper_timer_fn callback;
  void *context;
};

std::array<timer_slot_t, ZK_TIMER_MAX> slots{};
// Earliest deadline of all slots, kept current on every change, so the loop checks
// one value per turn instead of scanning the table.
clock::time_point earliest = clock::time_point::max();

void update_earliest() {
  earliest = clock::time_point::max();
  for (const timer_slot_t &s : slots) {
    if (s.used && s.deadline < earliest) {
      earliest = s.deadline;
    }
  }
}

bool name_ok(const char *name) { return name != nullptr && strnlen(name, ZK_TIMER_NAME_MAX + 1) <= ZK_TIMER_NAME_MAX; }

timer_slot_t *find_slot(const char *name) {
  if (!name_ok(name)) {
    return nullptr;
  }
  for (timer_slot_t &s : slots) {
    if (s.used && std::strcmp(s.name, name) == 0) {
      return &s;
    }
  }
  return nullptr;
}

struct taken_t {
  zonekeeper_timer_fn callback;
  void *context;
};

taken_t take(timer_slot_t *s) {
  const taken_t t{s->callback, s->context};
  *s = timer_slot_t{};
  update_earliest();
  return t;
}

// The expiry callback the task thread is running, if any. A timer deleted (or
// replaced) from another thread meanwhile gets its deletion event, which frees the
// context, only once that callback has returned.
struct running_t {
  bool active;
  std::thread::id thread;
  zonekeeper_timer_fn callback;
  void *context;
};
running_t running{};
std::condition_variable expiry_done;

// Under lock: returns once t's expiry callback is not running on another thread. On
// the task thread itself (a callback deleting a timer) there is nothing to wait for.
void wait_for_expiry(std::unique_lock<std::mutex> &held, const taken_t &t) {
  expiry_done.wait(held, [&t] {
    return !running.active || running.thread == std::this_thread::get_id() || running.callback != t.callback ||
           running.context != t.context;
  });
}

clock::duration scaled(int64_t ms) { return std::chrono::milliseconds(zonekeeper_scale_ms(ms)); }

}  // namespace

int zonekeeper_task_add_timer(const char *name, int64_t first_ms, int64_t period_ms, void *owner,
                              zonekeeper_timer_fn callback, void *context) {
  if (!name_ok(name) || callback == nullptr || first_ms < 0 || period_ms < 0) {
    morbex_print(1, "\n%s---%d--- timer \"%.80s\" refused: bad name, callback or time", __func__, __LINE__,
                 name != nullptr ? name : "(null)");
    return 0;
  }
  taken_t replaced{nullptr, nullptr};
  bool added = false;
  {
    std::unique_lock<std::mutex> g(zk_task::lock);
    if (timer_slot_t *old = find_slot(name)) {
      replaced = take(old);
    }
    for (timer_slot_t &s : slots) {
      if (!s.used) {
        s.used = true;
        obj_copy_text(s.name, name, sizeof s.name);
        s.deadline = clock::now() + scaled(first_ms);
        s.period = scaled(period_ms);
        s.owner = owner;
        s.callback = callback;
        s.context = context;
        if (s.deadline < earliest) {
          earliest = s.deadline;
        }
        added = true;
        break;
      }
    }
    if (replaced.callback != nullptr) {
      wait_for_expiry(g, replaced);
    }
  }
  if (replaced.callback != nullptr) {
    replaced.callback(ZK_TIMER_DELETED, replaced.context);
  }
  if (!added) {
    morbex_print(1, "\n%s---%d--- timer table full (%d), \"%s\" not added", __func__, __LINE__, ZK_TIMER_MAX, name);
    return 0;
  }
  zk_task::wake.notify_all();
  return 1;
}

int zonekeeper_task_del_timer(const char *name) {
  taken_t t{nullptr, nullptr};
  {
    std::unique_lock<std::mutex> g(zk_task::lock);
    timer_slot_t *s = find_slot(name);
    if (s == nullptr) {
      return -1;
    }
    t = take(s);
    wait_for_expiry(g, t);
  }
  t.callback(ZK_TIMER_DELETED, t.context);
  return 0;
}

void *zonekeeper_task_find_timer(const char *name) {
  std::lock_guard<std::mutex> g(zk_task::lock);
  const timer_slot_t *s = find_slot(name);
  return s != nullptr ? s->context : nullptr;
}

namespace zk_task {

bool run_due_timer(std::unique_lock<std::mutex> &held, clock::time_point now) {
  if (now < earliest) {
    return false;
  }
  timer_slot_t *due = nullptr;
  for (timer_slot_t &s : slots) {
    if (s.used && s.deadline <= now && (due == nullptr || s.deadline < due->deadline)) {
      due = &s;
    }
  }
  if (due == nullptr) {
    return false;
  }
  const zonekeeper_timer_fn callback = due->callback;
  void *context = due->context;
  if (due->period == clock::duration::zero()) {
    take(due);  // a fired one-shot ends here, without a deletion event
  } else {
    due->deadline += due->period;
    if (due->deadline <= now) {
      due->deadline = now + due->period;  // fell behind: skip the missed expiries
    }
    update_earliest();
  }
  running = running_t{true, std::this_thread::get_id(), callback, context};
  held.unlock();
  callback(ZK_TIMER_EXPIRED, context);
  held.lock();
  running = running_t{};
  expiry_done.notify_all();
  return true;
}

clock::time_point next_deadline() { return earliest; }

void del_all_timers() {
  for (;;) {
    taken_t t{nullptr, nullptr};
    {
      std::unique_lock<std::mutex> g(lock);
      for (timer_slot_t &s : slots) {
        if (s.used) {
          t = take(&s);
          wait_for_expiry(g, t);
          break;
        }
      }
    }
    if (t.callback == nullptr) {
      return;
    }
    t.callback(ZK_TIMER_DELETED, t.context);
  }
}

}  // namespace zk_task
