// Test rig: a socket pair stands in for the MCU's UART, and the daemon's module
// state is put back to its start values between tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "clients.h"
#include "link.h"
#include "update.h"

// The tests name the modules' state as the daemon's own text does; these are the
// members of the structs each module owns (the daemon's code goes through the
// modules' functions).
inline int &serialFd = linkState().serialFd;
inline int &probeFd = linkState().probeFd;
inline int &retransFd = linkState().retransFd;
inline int &timeoutFd = linkState().timeoutFd;
inline uint8_t &ready = linkState().ready;
inline uint8_t &alive = linkState().alive;
inline int32_t &nextTxSeq = linkState().nextTxSeq;
inline int32_t &ackTxSeq = linkState().ackTxSeq;
inline int32_t &nackTxSeq = linkState().nackTxSeq;
inline int32_t &nextRxSeq = linkState().nextRxSeq;
inline int32_t &version = linkState().version;
inline Ring_t &cbRetrans = linkState().cbRetrans;
inline uint8_t (&cmd)[kFrameBufSize] = linkState().cmd;
inline int (&clientFds)[kClientSlots] = clientsState().clientFds;
inline char (&descs)[kClientSlots][kDescSize] = clientsState().descs;
inline uint8_t *&binary = updateState().binary;
inline int32_t &binaryLen = updateState().binaryLen;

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

// Start values of settings, link, clients and the image; timers and the event
// loop fresh (nothing registered).
void resetDaemonState();
// Registers the line and the link's timers with their handlers, as the daemon does.
void registerLink();
// Feeds bytes and runs the receiver until the line is empty.
void receive(const FakeLine &line, const Bytes &bytes);
// CRC-16/XMODEM bit by bit, independent of the daemon's table.
uint16_t referenceCrc(const Bytes &bytes);
// A whole data frame with its CRC, from the tests' one builder (tests/support).
Bytes dataFrame(uint8_t control, uint8_t command, const Bytes &payload);
Bytes controlFrame(uint8_t control);
