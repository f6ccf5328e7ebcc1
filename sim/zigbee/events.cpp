// Event lines on stdout, one per thing that happened, flushed at once so a test
// reading the output sees them as they come.
#include <cstdarg>
#include <cstdio>

#include "zbsim.h"

namespace zbsim {

bool quietReports = false;

void logEvent(const char *fmt, ...) {
  std::fputs("zbsim: ", stdout);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stdout, fmt, ap);
  va_end(ap);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace zbsim
