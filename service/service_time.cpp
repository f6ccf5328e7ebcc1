// Message time stamps and scaled sleeps.
#include "service_time.h"

#include <sys/time.h>

#include "hub_time_scale.h"

int64_t get_time_ms() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

void service_sleep_ms(int64_t ms) { hub_sleep_ms(ms); }
