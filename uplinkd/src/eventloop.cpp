#include "eventloop.h"

#include <sys/timerfd.h>
#include <unistd.h>

int unixFd = -1;
int tcpFd = -1;
int serialFd = -1;
int probeFd = -1;
int retransFd = -1;
int timeoutFd = -1;
int pulseFd = -1;
int epollFd = -1;

static int controlEvent(int efd, int op, int fd, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  return epoll_ctl(efd, op, fd, &ev);
}

int addEvent(int efd, int fd, uint32_t events) { return controlEvent(efd, EPOLL_CTL_ADD, fd, events); }
int removeEvent(int efd, int fd, uint32_t events) { return controlEvent(efd, EPOLL_CTL_DEL, fd, events); }
int modifyEvent(int efd, int fd, uint32_t events) { return controlEvent(efd, EPOLL_CTL_MOD, fd, events); }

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

void readTimer(int fd) {
  uint64_t expiries;
  if (read(fd, &expiries, sizeof expiries) < 0) return;  // not expired after all: nothing to do
}

bool isListenFd(int fd) { return fd != -1 && (fd == unixFd || fd == tcpFd); }
