// The service task's sign of life (HUB_ALIVE_FILE, set by CTest to a file of its
// own): renewed by an idle loop, not renewed while a callback is stuck.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "hub_alive.h"
#include "task_test_util.h"

namespace {

using namespace task_test;

// Modification time in nanoseconds, 0 while the file is missing.
int64_t mtime_ns(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) {
    return 0;
  }
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Polls (bounded, for liveness only) until the file's time differs from before.
bool wait_renewed(const char *path, int64_t before) {
  for (int i = 0; i < 3000; ++i) {
    if (mtime_ns(path) != before && mtime_ns(path) != 0) {
      return true;
    }
    usleep(10000);
  }
  return false;
}

TEST(TaskAlive, an_idle_loop_renews_its_file_and_a_stuck_callback_stops_it) {
  const char *path = std::getenv("HUB_ALIVE_FILE");
  ASSERT_NE(path, nullptr) << "CTest sets HUB_ALIVE_FILE";
  unlink(path);
  running_task task;
  ASSERT_TRUE(wait_renewed(path, 0)) << "the loop writes the file at once";
  // No timer and no message: the loop must still wake for its next renewal.
  const int64_t first = mtime_ns(path);
  ASSERT_TRUE(wait_renewed(path, first));

  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  auto *job = new std::function<void()>([&] {
    entered = true;
    while (!release) usleep(1000);
  });
  zonekeeper_task_send_msg(MSG_JOB, reinterpret_cast<const char *>(&job), sizeof job);
  while (!entered) usleep(1000);
  const int64_t stuck = mtime_ns(path);
  usleep(static_cast<useconds_t>(HUB_ALIVE_PERIOD_MS * 1000 * 3 / 2));
  EXPECT_EQ(mtime_ns(path), stuck) << "no sign of life while a callback does not return";
  release = true;
  EXPECT_TRUE(wait_renewed(path, stuck)) << "renewed once the loop runs again";
}

}  // namespace
