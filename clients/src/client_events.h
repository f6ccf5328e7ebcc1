// epoll registration helpers of the MCU command-line clients.
//
// The event record carries the descriptor itself as its user data, so the
// wait loop tells its sources apart by descriptor. Each returns the result of
// epoll_ctl: 0, or -1 with errno set.
#pragma once

#include <cstdint>

int addEvent(int epollFd, int fd, uint32_t events);
int removeEvent(int epollFd, int fd, uint32_t events);
