// The daemon's descriptors and the primitives of its single epoll loop: epoll
// registration with the descriptor itself as user data, and one-shot timer
// descriptors armed in milliseconds.
//
// Every descriptor is -1 until opened. All of them are process-wide and touched
// from the one loop thread only (and from the nested waits of a firmware update).
#pragma once

#include <cstdint>
#include <sys/epoll.h>

extern int unixFd;     // UNIX-domain listening socket
extern int tcpFd;      // TCP listening socket
extern int serialFd;   // the MCU's UART
extern int probeFd;    // link probe timer
extern int retransFd;  // retransmission timer
extern int timeoutFd;  // MCU liveness timer; also the update's answer timer
extern int pulseFd;    // end of a running GPIO pulse child (reads end of file)
extern int epollFd;

// Events fetched by one wait; the loop and the update share this bound.
inline constexpr int kEventBatchMax = 256;
// Size hint given to epoll_create.
inline constexpr int kEpollSizeHint = 256;

// Each returns the epoll_ctl result, 0 or -1.
int addEvent(int efd, int fd, uint32_t events);
int removeEvent(int efd, int fd, uint32_t events);
int modifyEvent(int efd, int fd, uint32_t events);

// A monotonic, non-blocking timer descriptor; -1 on failure.
int createTimer();
// One-shot, ms from now; re-arming replaces the expiry; 0 ms disarms.
int startTimer(int fd, int32_t ms);
int stopTimer(int fd);
bool isTimerActive(int fd);
// Consumes a timer's 8-byte expiry count (its value is of no use here).
void readTimer(int fd);

// True for the two listening sockets.
bool isListenFd(int fd);
