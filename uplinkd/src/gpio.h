// GPIO 58, the line the MCU's reset logic watches, driven through sysfs by shell
// commands. Each call runs its commands synchronously and stalls the caller.
#pragma once

// export, direction out, value 1
void gpioHigh();
// direction out, value 0
void gpioLow();
// high, a quarter of a second, low: the pulse the MCU asks for
void gpioPulse();
