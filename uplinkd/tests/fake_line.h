// Test rig: a socket pair stands in for the MCU's UART, and the daemon's module
// state is put back to its start values between tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string &text);
std::string toHex(const Bytes &bytes);

struct FakeLine {
  int mcu = -1;  // the MCU's end; the daemon's end is serialFd

  FakeLine();
  ~FakeLine();
  // Bytes from the MCU to the daemon.
  void feed(const Bytes &bytes) const;
  // Everything the daemon has written so far.
  Bytes drain() const;
};

// Start values of settings, link, clients and the image; timers and epoll fresh.
void resetDaemonState();
// Feeds bytes and runs the receiver until the line is empty.
void receive(const FakeLine &line, const Bytes &bytes);
// CRC-16/XMODEM bit by bit, independent of the daemon's table.
uint16_t referenceCrc(const Bytes &bytes);
// A whole data frame with its CRC.
Bytes dataFrame(uint8_t control, uint8_t command, const Bytes &payload);
Bytes controlFrame(uint8_t control);
