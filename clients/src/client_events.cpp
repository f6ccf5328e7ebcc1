/*
 * Registers descriptors with epoll under their own number and runs the loop that passes ready ones
 * to a handler, until the handler reports the end and both descriptors are closed.
 */
#include "client_events.h"

#include "util/startup_check.h"

#include <sys/epoll.h>
#include <unistd.h>

int addEvent(int epollFd, int fd, uint32_t events) {
  struct epoll_event event = {};
  event.events = events;
  event.data.fd = fd;
  return epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event);
}

// EPOLL_CTL_DEL goes by fd alone; the events given here have no effect.
int removeEvent(int epollFd, int fd, uint32_t events) {
  struct epoll_event event = {};
  event.events = events;
  event.data.fd = fd;
  return epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, &event);
}

int runEventLoop(int epollFd, int socketFd, EventHandler_t handler) {
  int result = 0;
  bool finished = false;
  struct epoll_event events[kMaxEvents];
  while (!finished) {
    int count = epoll_wait(epollFd, events, kMaxEvents, -1);
    // An interrupted wait returns -1, which skips this loop; once finished, the rest of the batch
    // is dropped.
    for (int i = 0; i < count && !finished; ++i) {
      finished = handler(events[i].data.fd, &result);
    }
  }

  // clang-format off
    startupCheck(removeEvent(epollFd, socketFd, EPOLLIN) != -1);
  // clang-format on
  close(socketFd);
  close(epollFd);
  return result;
}
