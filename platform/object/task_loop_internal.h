// State shared by the task's queue and its timers (not part of the interface),
// defined with the timers (task_timer.cpp), below the queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zk_task {

using clock = std::chrono::steady_clock;

// Guards the queue and the timer table; never held while a callback runs.
extern std::mutex lock;
// Woken by a new message, a new timer and a stop request.
extern std::condition_variable wake;

// Under lock: runs the earliest due timer (the lock is released around its callback).
// true when one ran.
bool run_due_timer(std::unique_lock<std::mutex> &held, clock::time_point now);
// Under lock: the earliest deadline, or time_point::max() without timers.
clock::time_point next_deadline();
// Deletes every timer, each callback getting the deletion event. Takes the lock itself.
void del_all_timers();

}  // namespace zk_task
