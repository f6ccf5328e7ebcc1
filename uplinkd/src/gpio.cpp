#include "gpio.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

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

int gpioPulseStart(GpioPulse_t &pulse) {
  pulse = {-1, -1};
  // Only the child holds the write end (close-on-exec keeps it from the shells), so
  // the read end ends exactly when the child does.
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    gpioPulse();
    return -1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(ends[0]);
    gpioPulse();
    _exit(0);
  }
  close(ends[1]);
  if (pid < 0) {
    close(ends[0]);
    gpioPulse();
    return -1;
  }
  pulse = {ends[0], pid};
  return ends[0];
}

void gpioPulseEnd(GpioPulse_t &pulse) {
  if (pulse.fd >= 0) close(pulse.fd);
  // The child has closed its end by exiting: this wait is for a process already gone.
  if (pulse.child > 0) waitpid(pulse.child, nullptr, 0);
  pulse = {-1, -1};
}
