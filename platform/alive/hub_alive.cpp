/*
 * Touches a file at most once per period on behalf of the calling loop and tells that loop how
 * long it may wait before the next touch. The path is read from the environment once, on first
 * use.
 */
#include "hub_alive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "morbex_log.h"

namespace {

int64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

const char *alive_path() {
  static const char *const path = [] {
    const char *env = std::getenv("HUB_ALIVE_FILE");
    return env != nullptr && env[0] != '\0' ? env : nullptr;
  }();
  return path;
}

// A file that cannot be written is reported once: the supervisor will restart the
// program for it, and the log says why.
void renew(const char *path) {
  static bool reported = false;
  if (utimensat(AT_FDCWD, path, nullptr, 0) == 0) {
    return;
  }
  if (errno == ENOENT) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd >= 0) {
      close(fd);
      return;
    }
  }
  if (!reported) {
    reported = true;
    morbex_print(1, "\n%s---%d--- sign of life %s not written: %s", __func__, __LINE__, path, std::strerror(errno));
  }
}

}  // namespace

int64_t hub_alive_beat() {
  static bool beaten = false;
  static int64_t last_ms = 0;
  const char *path = alive_path();
  if (path == nullptr) {
    return -1;
  }
  const int64_t now = monotonic_ms();
  // The flag forces the first renewal: soon after boot the monotonic clock can still be below the
  // period.
  if (!beaten || now - last_ms >= HUB_ALIVE_PERIOD_MS) {
    renew(path);
    beaten = true;
    // Moves on after a failed renewal too, so the next try waits a full period.
    last_ms = now;
    return HUB_ALIVE_PERIOD_MS;
  }
  // Renewed at 10000 and called at 10700, this returns 1300.
  return HUB_ALIVE_PERIOD_MS - (now - last_ms);
}
