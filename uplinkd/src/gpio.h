// GPIO 58, the line the MCU's reset logic watches, driven through sysfs by shell
// commands. gpioHigh, gpioLow and gpioPulse run their commands synchronously and
// stall the caller; the pulse the MCU asks for while the link runs goes to a child
// process instead (gpioPulseStart), so the event loop keeps serving meanwhile.
#pragma once

#include <sys/types.h>

// A pulse running in a child: the descriptor the loop waits on and the child to reap.
struct GpioPulse_t {
  int fd;  // -1: none running
  pid_t child;
};

// export, direction out, value 1
void gpioHigh();
// direction out, value 0
void gpioLow();
// high, a quarter of a second, low: the pulse the MCU asks for
void gpioPulse();

// Runs gpioPulse in a child process. Returns (and keeps in pulse.fd) a descriptor
// that reads end of file once the child has finished, for the event loop to wait
// on; -1 when no child could be started, in which case the pulse has already run
// here.
int gpioPulseStart(GpioPulse_t &pulse);
// For that descriptor at its end of file: reaps the child and closes it; pulse.fd
// is -1 after.
void gpioPulseEnd(GpioPulse_t &pulse);
