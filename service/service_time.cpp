// Message time stamps and scaled sleeps.
#include "service_time.h"

#include <cerrno>
#include <ctime>

#include <sys/time.h>

#include "zonekeeper_task.h"

int64_t get_time_ms() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

void service_sleep_ms(int64_t ms) {
  const int64_t real = zonekeeper_scale_ms(ms);
  timespec ts{static_cast<time_t>(real / 1000), static_cast<long>(real % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}
