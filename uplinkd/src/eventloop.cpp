#include "eventloop.h"

#include <sys/timerfd.h>
#include <unistd.h>

namespace {

struct Registration {
  int fd;  // -1: free
  EventHandler handler;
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
  for (Batch *b = loop.current; b != nullptr; b = b->outer)
    for (int i = b->pos + 1; i < b->count; ++i)
      if (b->events[i].data.ptr == r) b->events[i].data.ptr = nullptr;
}

void dispatch(Batch &b) {
  for (b.pos = 0; b.pos < b.count; ++b.pos) {
    auto *r = static_cast<Registration *>(b.events[b.pos].data.ptr);
    if (r != nullptr && r->fd != -1 && r->handler != nullptr) r->handler(r->fd, b.events[b.pos].events);
  }
}

}  // namespace

int loopInit() {
  if (loop.epollFd != -1) close(loop.epollFd);
  for (Registration &r : loop.regs) r = {-1, nullptr};
  loop.current = nullptr;
  loop.epollFd = epoll_create(kEpollSizeHint);
  return loop.epollFd;
}

int loopAdd(int fd, uint32_t events, EventHandler handler) {
  if (fd < 0) return -1;
  if (Registration *stale = find(fd)) {  // a number closed without loopRemove, now reused
    scrub(stale);
    stale->handler = handler;
    return control(EPOLL_CTL_ADD, stale, events);
  }
  for (Registration &r : loop.regs) {
    if (r.fd != -1) continue;
    r = {fd, handler};
    if (control(EPOLL_CTL_ADD, &r, events) == 0) return 0;
    r = {-1, nullptr};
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
  *r = {-1, nullptr};
  return result;
}

EventHandler loopSetHandler(int fd, EventHandler handler) {
  Registration *r = find(fd);
  if (r == nullptr) return nullptr;
  EventHandler old = r->handler;
  r->handler = handler;
  return old;
}

bool loopHas(int fd) { return find(fd) != nullptr; }

void loopWait() {
  Batch b;
  b.pos = 0;
  b.outer = loop.current;
  b.count = epoll_wait(loop.epollFd, b.events, kEventBatchMax, -1);
  if (b.count < 0) b.count = 0;
  loop.current = &b;
  dispatch(b);
  loop.current = b.outer;
}

void loopFinishBatch() {
  Batch *b = loop.current;
  if (b == nullptr) return;
  for (++b->pos; b->pos < b->count; ++b->pos) {
    auto *r = static_cast<Registration *>(b->events[b->pos].data.ptr);
    if (r != nullptr && r->fd != -1 && r->handler != nullptr) r->handler(r->fd, b->events[b->pos].events);
  }
}

int createTimer() { return timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC); }

int startTimer(int fd, int32_t ms) {
  itimerspec its{};
  its.it_value.tv_sec = ms / 1000;
  its.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  return timerfd_settime(fd, 0, &its, nullptr);
}

int stopTimer(int fd) {
  itimerspec its{};
  return timerfd_settime(fd, 0, &its, nullptr);
}

bool isTimerActive(int fd) {
  itimerspec its{};
  if (timerfd_gettime(fd, &its) != 0) return false;
  return its.it_value.tv_sec != 0 || its.it_value.tv_nsec != 0;
}

bool readTimer(int fd) {
  uint64_t expiries;
  return read(fd, &expiries, sizeof expiries) == static_cast<ssize_t>(sizeof expiries);
}
