// epoll registration helpers and the wait loop of the MCU command-line clients.
//
// The event record carries the descriptor itself as its user data, so the
// wait loop tells its sources apart by descriptor. The helpers return the
// result of epoll_ctl: 0, or -1 with errno set.
#pragma once

#include <cstdint>

// Size hint of the clients' epoll instance, and most events taken per wait.
constexpr int kMaxEvents = 256;

int addEvent(int epollFd, int fd, uint32_t events);
int removeEvent(int epollFd, int fd, uint32_t events);

// Handles one ready descriptor; returns true when the client is finished,
// with *result set to its exit status where it differs from 0.
using EventHandler_t = bool (*)(int fd, int *result);

// Waits on epollFd without time-out (an interrupted wait is repeated) and
// hands each ready descriptor to handler until it reports finished; then
// unregisters socketFd and closes it and epollFd. Returns the result.
int runEventLoop(int epollFd, int socketFd, EventHandler_t handler);
