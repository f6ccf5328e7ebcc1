// Stands in for the sysfs GPIO commands in the tests: counts the edges instead of
// touching a real line.
#include "fake_gpio.h"

#include "gpio.h"

int gpioHighCount = 0;
int gpioLowCount = 0;

void gpioHigh() { ++gpioHighCount; }
void gpioLow() { ++gpioLowCount; }
void gpioPulse() {
  gpioHigh();
  gpioLow();
}
int gpioPulseStart(GpioPulse_t &pulse) {
  gpioPulse();
  pulse = {-1, -1};
  return -1;  // as when no child could be started: done at once
}
void gpioPulseEnd(GpioPulse_t &pulse) { pulse = {-1, -1}; }
