#include "gpio.h"

#include <cstdlib>

namespace {

constexpr const char *kExport = "echo 58  > /sys/class/gpio/export           2>/dev/null";
constexpr const char *kOut = "echo out > /sys/class/gpio/gpio58/direction 2>/dev/null";
constexpr const char *kHigh = "echo 1   > /sys/class/gpio/gpio58/value     2>/dev/null";
constexpr const char *kLow = "echo 0   > /sys/class/gpio/gpio58/value     2>/dev/null";
constexpr const char *kHold = "sleep 0.25                                  2>/dev/null";

// The shell's status is of no use: a missing GPIO shows up as an MCU that does
// not react, which the callers' time-outs handle.
void run(const char *command) {
  if (system(command) == -1) return;
}

}  // namespace

void gpioHigh() {
  run(kExport);
  run(kOut);
  run(kHigh);
}

void gpioLow() {
  run(kOut);
  run(kLow);
}

void gpioPulse() {
  gpioHigh();
  run(kHold);
  run(kLow);
}
