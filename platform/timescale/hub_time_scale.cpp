/*
 * Reads the scale once and applies it to periods and sleeps; changing the variable after the first
 * call has no effect.
 */
#include "hub_time_scale.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "morbex_log.h"

double hub_time_scale() {
  static const double scale = [] {
    const char *env = std::getenv("HUB_TIME_SCALE");
    if (env == nullptr || *env == '\0') {
      return 1.0;
    }
    char *end = nullptr;
    const double v = std::strtod(env, &end);
    // Rejects trailing text such as "2x"; the negated comparison also catches NaN, and the upper
    // bound infinity.
    if (end == env || *end != '\0' || !(v > 0.0) || v > 1e9) {
      morbex_print(1, "\n%s---%d--- HUB_TIME_SCALE \"%s\" is not a positive number, using 1", __func__, __LINE__, env);
      return 1.0;
    }
    return v;
  }();
  return scale;
}

int64_t hub_scale_ms(int64_t ms) {
  if (ms <= 0) {
    return 0;
  }
  const double scaled = static_cast<double>(ms) / hub_time_scale();
  // Rounds to nearest: at scale 60, 1000 ms becomes 17, and 5 ms becomes 1 rather than 0.
  return scaled < 1.0 ? 1 : static_cast<int64_t>(scaled + 0.5);
}

void hub_sleep_ms(int64_t ms) {
  const int64_t real = hub_scale_ms(ms);
  timespec ts{static_cast<time_t>(real / 1000), static_cast<long>(real % 1000) * 1000000L};
  // nanosleep() stores the time left in ts, so an interrupted sleep resumes instead of starting
  // over.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}
