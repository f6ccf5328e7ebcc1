// Test rig: a socket pair stands in for the MCU's UART, and the daemon's module
// state is put back to its start values between tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "clients.h"
#include "link.h"
#include "update.h"

// The daemon's modules wired as its main wires them: one link, its clients and
// its update. Each rig is a daemon of its own; the tests of one line run on theRig.
struct DaemonRig {
  Link_t link;
  Clients_t clients;
  Update_t update;
};
inline DaemonRig theRig{};
inline Link_t &testLink = theRig.link;
inline Clients_t &testClients = theRig.clients;
inline Update_t &testUpdate = theRig.update;

// The tests name the modules' state as the daemon's own text does; these are the
// members of theRig's structs (the daemon's code goes through the modules' functions).
inline int &serialFd = testLink.line.fd;
inline int &probeFd = testLink.probeFd;
inline int &retransFd = testLink.retransFd;
inline int &timeoutFd = testLink.timeoutFd;
inline uint8_t &ready = testLink.ready;
inline uint8_t &alive = testLink.alive;
inline int32_t &nextTxSeq = testLink.nextTxSeq;
inline int32_t &ackTxSeq = testLink.ackTxSeq;
inline int32_t &nackTxSeq = testLink.nackTxSeq;
inline int32_t &nextRxSeq = testLink.nextRxSeq;
inline int32_t &version = testLink.version;
inline Ring_t &cbRetrans = testLink.cbRetrans;
inline uint8_t (&cmd)[kFrameBufSize] = testLink.cmd;
inline int (&clientFds)[kClientSlots] = testClients.clientFds;
inline char (&descs)[kClientSlots][kDescSize] = testClients.descs;
inline uint8_t *&binary = testUpdate.binary;
inline int32_t &binaryLen = testUpdate.binaryLen;

using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string &text);
std::string toHex(const Bytes &bytes);

struct FakeLine {
  Link_t *link;  // the link on the daemon's end (its line.fd)
  int mcu = -1;  // the MCU's end

  explicit FakeLine(Link_t &onLink = testLink);
  ~FakeLine();
  // Bytes from the MCU to the daemon.
  void feed(const Bytes &bytes) const;
  // Everything the daemon has written so far.
  Bytes drain() const;
};

// Start values of settings and of theRig's link, clients and image; timers and
// the event loop fresh (nothing registered).
void resetDaemonState();
// A rig's modules wired as main does, the link on lineFd with fresh timers (the
// caller closes what the rig held before).
void attachRig(DaemonRig &rig, int lineFd);
// Registers the line and the link's timers with their handlers, as the daemon does.
void registerLink(Link_t &link = testLink);
// Feeds bytes and runs the receiver until the line is empty.
void receive(const FakeLine &line, const Bytes &bytes);
// CRC-16/XMODEM bit by bit, independent of the daemon's table.
uint16_t referenceCrc(const Bytes &bytes);
// A whole data frame with its CRC, from the tests' one builder (tests/support).
Bytes dataFrame(uint8_t control, uint8_t command, const Bytes &payload);
Bytes controlFrame(uint8_t control);
