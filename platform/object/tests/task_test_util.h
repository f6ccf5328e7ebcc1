// A running service task for tests: the main loop on its own thread, jobs run on it
// through the message queue, and a log of what the callbacks saw.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "task_loop.h"

namespace task_test {

inline constexpr int MSG_JOB = 99;  // text carries a std::function<void()> pointer

inline std::mutex mu;
inline std::condition_variable cv;
inline std::vector<std::string> events;  // what callbacks and the handler saw, in order

inline void record(const std::string &e) {
  {
    std::lock_guard<std::mutex> g(mu);
    events.push_back(e);
  }
  cv.notify_all();
}

// Waits (bounded, for liveness only) until pred holds over the events.
inline bool wait_for(const std::function<bool(const std::vector<std::string> &)> &pred, int seconds = 60) {
  std::unique_lock<std::mutex> l(mu);
  return cv.wait_for(l, std::chrono::seconds(seconds), [&] { return pred(events); });
}

inline size_t count(const std::vector<std::string> &ev, const std::string &e) {
  size_t n = 0;
  for (const auto &x : ev) {
    n += x == e;
  }
  return n;
}

inline void handler(zonekeeper_task_msg_t *msg) {
  if (msg->type == MSG_JOB && msg->length == sizeof(void *)) {
    std::function<void()> *job;
    std::memcpy(&job, msg->text, sizeof job);
    (*job)();
    delete job;
    return;
  }
  record("msg " + std::to_string(msg->type) + " " + std::to_string(msg->length) + " " + msg->text);
}

// Runs job on the task thread and waits until it ran.
inline void run_on_task(std::function<void()> job) {
  bool done = false;
  auto *wrapped = new std::function<void()>([&] {
    job();
    {
      std::lock_guard<std::mutex> g(mu);
      done = true;
    }
    cv.notify_all();
  });
  zonekeeper_task_send_msg(MSG_JOB, reinterpret_cast<const char *>(&wrapped), sizeof wrapped);
  std::unique_lock<std::mutex> l(mu);
  cv.wait(l, [&] { return done; });
}

struct running_task {
  std::thread thread;
  running_task() {
    {
      std::lock_guard<std::mutex> g(mu);
      events.clear();
    }
    zonekeeper_task_init(handler, 1);
    thread = std::thread([] { zonekeeper_task_main_loop(0); });
  }
  ~running_task() {
    zonekeeper_task_stop();
    thread.join();
  }
};

}  // namespace task_test
