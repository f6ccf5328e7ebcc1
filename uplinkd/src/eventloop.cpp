#include "eventloop.h"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

namespace {

struct Registration {
  int fd;  // -1: free
  EventHandler handler;
  void *ctx;
};

// A batch being handled; nested waits form a stack through outer.
struct Batch {
  epoll_event events[kEventBatchMax];
  int pos;
  int count;
  Batch *outer;
};

struct Loop_t {
  int epollFd = -1;
  Registration regs[kRegistrationsMax];
  Batch *current = nullptr;
};

Loop_t loop;

Registration *find(int fd) {
  for (Registration &r : loop.regs)
    if (r.fd == fd && fd != -1) return &r;
  return nullptr;
}

int control(int op, Registration *r, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = r;
  return epoll_ctl(loop.epollFd, op, r->fd, &ev);
}

// Events of r still waiting in a batch must not reach the slot's next owner.
void scrub(const Registration *r) {
  // The event at pos is already being handled, so the search starts behind it: with pos 2 of 5,
  // entries 3 and 4 are looked at.
  for (Batch *b = loop.current; b != nullptr; b = b->outer)
    for (int i = b->pos + 1; i < b->count; ++i)
      if (b->events[i].data.ptr == r) b->events[i].data.ptr = nullptr;
}

// The event at b.pos to its registration's handler, unless scrubbed or removed.
void deliver(const Batch &b) {
  auto *r = static_cast<Registration *>(b.events[b.pos].data.ptr);
  if (r != nullptr && r->fd != -1 && r->handler != nullptr) r->handler(r->ctx, r->fd, b.events[b.pos].events);
}

void dispatch(Batch &b) {
  for (b.pos = 0; b.pos < b.count; ++b.pos) deliver(b);
}

}  // namespace

int loopInit() {
  if (loop.epollFd != -1) close(loop.epollFd);
  for (Registration &r : loop.regs) r = {-1, nullptr, nullptr};
  loop.current = nullptr;
  loop.epollFd = epoll_create(kEpollSizeHint);
  return loop.epollFd;
}

int loopAdd(int fd, uint32_t events, EventHandler handler, void *ctx) {
  if (fd < 0) return -1;
  if (Registration *stale = find(fd)) {  // a number closed without loopRemove, now reused
    scrub(stale);
    stale->handler = handler;
    stale->ctx = ctx;
    return control(EPOLL_CTL_ADD, stale, events);
  }
  for (Registration &r : loop.regs) {
    if (r.fd != -1) continue;
    r = {fd, handler, ctx};
    if (control(EPOLL_CTL_ADD, &r, events) == 0) return 0;
    r = {-1, nullptr, nullptr};
    return -1;
  }
  return -1;
}

int loopModify(int fd, uint32_t events) {
  Registration *r = find(fd);
  return r != nullptr ? control(EPOLL_CTL_MOD, r, events) : -1;
}

int loopRemove(int fd) {
  Registration *r = find(fd);
  if (r == nullptr) return -1;
  int result = control(EPOLL_CTL_DEL, r, 0);
  scrub(r);
  *r = {-1, nullptr, nullptr};
  return result;
}

int loopSetHandler(int fd, EventHandler handler, void *ctx) {
  Registration *r = find(fd);
  if (r == nullptr) return -1;
  r->handler = handler;
  r->ctx = ctx;
  return 0;
}

bool loopHas(int fd) { return find(fd) != nullptr; }

void loopWait() {
  Batch b;
  b.pos = 0;
  b.outer = loop.current;
  b.count = epoll_wait(loop.epollFd, b.events, kEventBatchMax, -1);
  // A failed wait, such as one a signal interrupted, counts as an empty batch.
  if (b.count < 0) b.count = 0;
  loop.current = &b;
  dispatch(b);
  loop.current = b.outer;
}

void loopFinishBatch() {
  Batch *b = loop.current;
  if (b == nullptr) return;
  for (++b->pos; b->pos < b->count; ++b->pos) deliver(*b);
}

// Timers keep their deadline here; the descriptor is armed for the earliest
// time it must wake, and only re-armed when a deadline comes before that. A
// later deadline (a restart, the common case) costs no system call: the early
// expiry is read, seen to be early and armed once for the real deadline.
namespace {

struct SoftTimer {
  bool used;
  int fd;
  int64_t deadline;  // ns, CLOCK_MONOTONIC; -1: not running
  int64_t armed;     // the descriptor's expiry; -1: disarmed
};

SoftTimer timers[kTimersMax];

int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

SoftTimer *timerOf(int fd) {
  if (fd < 0) return nullptr;
  for (SoftTimer &t : timers)
    if (t.used && t.fd == fd) return &t;
  for (SoftTimer &t : timers)
    if (!t.used) {
      t = {true, fd, -1, -1};
      return &t;
    }
  return nullptr;
}

int arm(int fd, int64_t ns) {
  itimerspec its{};
  its.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
  its.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
  return timerfd_settime(fd, 0, &its, nullptr);
}

}  // namespace

int createTimer() {
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd == -1) return -1;
  if (SoftTimer *t = timerOf(fd)) *t = {true, fd, -1, -1};  // a reused number starts afresh
  return fd;
}

int startTimer(int fd, int32_t ms) {
  SoftTimer *t = timerOf(fd);
  if (t == nullptr || ms <= 0) return ms <= 0 ? stopTimer(fd) : arm(fd, static_cast<int64_t>(ms) * 1000000);
  const int64_t now = nowNs();
  t->deadline = now + static_cast<int64_t>(ms) * 1000000;
  if (t->armed >= 0 && t->armed <= t->deadline) return 0;  // wakes first, then re-arms
  int rc = arm(fd, t->deadline - now);
  t->armed = rc == 0 ? t->deadline : -1;
  return rc;
}

int stopTimer(int fd) {
  SoftTimer *t = timerOf(fd);
  if (t == nullptr) return arm(fd, 0);
  t->deadline = -1;  // an armed descriptor still wakes once, to no effect
  return 0;
}

bool isTimerActive(int fd) {
  SoftTimer *t = timerOf(fd);
  if (t != nullptr) return t->deadline >= 0;
  itimerspec its{};
  if (timerfd_gettime(fd, &its) != 0) return false;
  return its.it_value.tv_sec != 0 || its.it_value.tv_nsec != 0;
}

bool readTimer(int fd) {
  uint64_t expiries;
  bool fired = read(fd, &expiries, sizeof expiries) == static_cast<ssize_t>(sizeof expiries);
  SoftTimer *t = timerOf(fd);
  if (t == nullptr) return fired;
  if (fired) t->armed = -1;
  if (t->deadline < 0) return false;
  const int64_t now = nowNs();
  if (now < t->deadline) {  // restarted since it was armed: wait for the real deadline
    if (t->armed < 0 && arm(fd, t->deadline - now) == 0) t->armed = t->deadline;
    return false;
  }
  t->deadline = -1;
  return true;
}
