// Service task: one thread that runs every callback of a service one at a time, the
// queued messages' handler and the named timers, so that service state needs no lock.
// Any thread may queue a message or add and delete timers; callbacks always run on the
// thread inside zonekeeper_task_main_loop (deletion runs the callback on the deleting
// thread, which for services is the task thread).
// Timers run on the monotonic clock. HUB_TIME_SCALE (a positive number, default 1)
// divides every first expiry and period, so tests can run hours of hub time in seconds.
#pragma once

#include <cstdint>

inline constexpr int ZK_TASK_MSG_BUS = 17;  // message type of a text from the bus
// Memory the queued messages may hold (texts and their list cells); beyond it a send
// is refused and logged. A bound in bytes: a burst of 10,000 bus texts of a few
// hundred bytes fits, 8 KiB texts stop at about a thousand.
inline constexpr int64_t ZK_TASK_QUEUE_BYTES = 8 * 1024 * 1024;
inline constexpr int ZK_TIMER_NAME_MAX = 80;  // characters of a timer name
inline constexpr int ZK_TIMER_MAX = 256;      // timers at once
inline constexpr int ZK_TIMER_EXPIRED = 1;    // callback event: the timer expired
inline constexpr int ZK_TIMER_DELETED = 0;    // callback event: the timer was deleted, free the context

// A queued message as the handler gets it: the text is a NUL-terminated copy of the
// length bytes sent; it is freed when the handler returns.
struct zonekeeper_task_msg_t {
  int type;
  int length;
  char *text;
};

using zonekeeper_task_handler_fn = void (*)(zonekeeper_task_msg_t *msg);
// Timer callback: event ZK_TIMER_EXPIRED on expiry, ZK_TIMER_DELETED when deleted (or
// replaced by a timer of the same name). A one-shot timer is gone once it fired: its
// callback gets no deletion event afterwards, so it frees the context on expiry.
using zonekeeper_timer_fn = int (*)(int event, void *context);

// Sets the handler of queued messages; count (1) is the number of service tasks. 0 on success.
int zonekeeper_task_init(zonekeeper_task_handler_fn handler, int count);
// Runs the task on the calling thread until zonekeeper_task_stop; returns 0.
int zonekeeper_task_main_loop(int flags);
// Makes the running (or the next) main loop return once the callbacks of its current
// turn (a timer, or the few messages it took from the queue) have run.
void zonekeeper_task_stop();

// Queues a copy of length bytes of text; any thread. 0 when queued, -1 otherwise.
int zonekeeper_task_send_msg(int type, const char *text, int length);

// Adds a timer: first expiry after first_ms, then every period_ms (0 = one-shot).
// A timer of the same name is deleted first. Nonzero when added; 0 for a null name or
// callback, a name over ZK_TIMER_NAME_MAX characters, a negative time or a full table.
int zonekeeper_task_add_timer(const char *name, int64_t first_ms, int64_t period_ms, void *owner,
                              zonekeeper_timer_fn callback, void *context);
// Deletes the timer and calls its callback with ZK_TIMER_DELETED. 0 if it existed, -1 otherwise.
// From another thread than the task's, it first waits for a running expiry callback of
// that timer to return, so the deletion event never frees a context still in use
// (the same holds for a timer replaced by zonekeeper_task_add_timer).
int zonekeeper_task_del_timer(const char *name);
// The context of the named timer, or null (also for a timer added without context).
void *zonekeeper_task_find_timer(const char *name);

// Factory state of the task: every timer is deleted (each callback frees its context),
// every busy mark dropped and the store erased. Queued messages are kept.
void zonekeeper_task_factory();

// HUB_TIME_SCALE as read at first use.
double zonekeeper_time_scale();
// ms of hub time in real milliseconds (at least 1 for a positive ms).
int64_t zonekeeper_scale_ms(int64_t ms);
