// uplayout: prints the sizes and member offsets of the thermostat's record types.
#include "mcu_records.h"

#include <cstdio>

namespace {
constexpr int32_t kReportMax = 8192;
}

int main() {
  static char report[kReportMax];
  const int32_t n = layoutReport(report, kReportMax);
  if (n < 0 || n >= kReportMax) {
    std::fputs("uplayout: report does not fit its buffer\n", stderr);
    return 1;
  }
  return std::fwrite(report, 1, static_cast<size_t>(n), stdout) == static_cast<size_t>(n) && std::fflush(stdout) == 0
             ? 0
             : 1;
}
