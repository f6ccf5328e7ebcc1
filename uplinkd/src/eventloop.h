// The daemon's single epoll loop and its timer primitives.
//
// The loop owns its registrations: each descriptor is added with the handler for
// its events and the context the handler is given (the state of the module that
// owns the descriptor), and that registration is what epoll hands back as user
// data, so a batch needs no lookup. The loop is the thread's one loop; the modules
// it serves keep no state of their own outside the contexts they are handed. loopWait is the one place that reads a batch; it nests,
// which is how a firmware update waits for the bootloader while clients are still
// served. A descriptor removed while a batch (or a batch it nests in) is being
// handled is scrubbed from it: its handler is not called again, even if its number
// is reused meanwhile. Everything runs on the one loop thread.
#pragma once

#include <cstdint>
#include <sys/epoll.h>

// Events fetched by one wait.
inline constexpr int kEventBatchMax = 256;
// Size hint given to epoll_create.
inline constexpr int kEpollSizeHint = 256;
// Descriptors registered at once: two listeners, the line, three timers, a GPIO
// pulse, sixteen client slots, and room for clients accepted but not yet taken.
inline constexpr int kRegistrationsMax = 32;

// ctx is the pointer given with the registration.
using EventHandler = void (*)(void *ctx, int fd, uint32_t events);

// A fresh epoll instance with no registrations (an earlier one is closed). Returns
// the epoll descriptor, -1 on failure.
int loopInit();
// Each returns the epoll_ctl result, 0 or -1 (also when the table is full or fd
// is not registered).
int loopAdd(int fd, uint32_t events, EventHandler handler, void *ctx);
int loopModify(int fd, uint32_t events);
int loopRemove(int fd);
// Replaces fd's handler and its context (events already fetched for fd go to the
// new ones); 0, or -1 when fd is not registered.
int loopSetHandler(int fd, EventHandler handler, void *ctx);
bool loopHas(int fd);
// One wait (no time-out) and every event of the batch to its handler.
void loopWait();
// Handles the rest of the batch being handled now, with the handlers now in force,
// and ends that batch: a firmware update takes over from the event that asked for it.
void loopFinishBatch();

// Timer descriptors created at once: the link's three and room for tests.
inline constexpr int kTimersMax = 16;

// A monotonic, non-blocking timer descriptor; -1 on failure. Its deadline is kept
// in memory: the descriptor is re-armed only when a deadline comes earlier than
// the expiry it holds, so it may wake early, which readTimer tells apart.
int createTimer();
// One-shot, ms from now; re-arming replaces the expiry; 0 ms disarms.
int startTimer(int fd, int32_t ms);
int stopTimer(int fd);
bool isTimerActive(int fd);
// Consumes a timer's 8-byte expiry count; true only when its deadline has come
// (false when it had not expired, was re-armed or stopped since, or was read
// already). A handler acts only on true.
bool readTimer(int fd);
