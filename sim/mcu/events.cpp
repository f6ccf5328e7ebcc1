// The clock every timer reads and the event lines on stdout: the bottom of the
// simulator, used by every module and using none.
#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include "mcusim.h"

namespace mcusim {

bool quietEvents = false;

int64_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void logEvent(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("mcusim: ", stdout);
  vprintf(fmt, ap);
  fputc('\n', stdout);
  fflush(stdout);
  va_end(ap);
}

}  // namespace mcusim
