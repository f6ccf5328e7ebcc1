// Edge counts of the test stand-in for GPIO 58.
#pragma once

extern int gpioHighCount;
extern int gpioLowCount;
