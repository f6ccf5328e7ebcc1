// Test rig for uplinkd end to end: the daemon on a pty, with either mcusim or
// the test itself playing the MCU on the other side, and clients on the
// daemon's UNIX-domain and TCP sockets. Every socket lives in a fresh folder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "link_frames.h"
#include "testsupport.h"

namespace linkrig {

using Bytes = std::vector<uint8_t>;

// Generous: the suite runs on a loaded 2-core machine under sanitizers.
constexpr int kWaitMs = 10000;

// Link frames, built the way the MCU and the hub both build them.
using hubtest::controlFrame;
using hubtest::crc16;
using hubtest::dataFrame;
constexpr int kAck = 8, kSync = 9, kProbe = 0xA;

struct Rig {
  hubtest::TempDir dir;
  std::string sock;
  int tcpPort = -1;
  std::unique_ptr<hubtest::PtyPair> pty;  // when the test plays the MCU
  std::unique_ptr<hubtest::Process> sim;
  std::unique_ptr<hubtest::Process> daemon;
  std::string serialPath;
  Bytes mcuAcc;  // bytes read from the pty, not yet cut
  ~Rig();
};

// Starts mcusim with args (plus -L and -c); fills serialPath.
bool startSim(Rig &r, const std::vector<std::string> &args);
// Opens a pty pair for the test to play the MCU; fills serialPath.
bool openMcuPty(Rig &r);
// Starts uplinkd on serialPath with -P and -A and extra options; waits for the socket.
bool startDaemon(Rig &r, const std::vector<std::string> &extra = {}, const std::vector<std::string> &env = {});
// Sends a control line to the simulator.
bool simControl(Rig &r, const std::string &line);
// Daemon still running and its output free of sanitizer reports.
bool daemonHealthy(Rig &r);

// Clients.
int connectClient(Rig &r, bool tcp = false);
bool sendMsg(int fd, const Bytes &m);
// Next message; with skipAlive, alive status messages (00 xx) are passed over.
bool recvMsg(int fd, Bytes *m, int timeoutMs = kWaitMs, bool skipAlive = false);
// Waits until the daemon reports the MCU alive to this client.
bool waitAlive(int fd, int timeoutMs = kWaitMs);
// Waits for the status message 00 value (a liveness broadcast).
bool waitAliveValue(int fd, int value, int timeoutMs = kWaitMs);
int askClientId(int fd);
// Closed by the daemon: the next receive reports end of file.
bool waitClosed(int fd, int timeoutMs = kWaitMs);

// The test as MCU: reads the next frame the daemon wrote (any kind).
bool readFrame(Rig &r, Bytes *f, int timeoutMs = kWaitMs);
// Next frame that is not a probe.
bool readFrameNoProbe(Rig &r, Bytes *f, int timeoutMs = kWaitMs);
bool mcuWrite(Rig &r, const Bytes &b);
// Answers the daemon's hello with a synchronisation acknowledgement and waits
// for the probe that follows it.
bool mcuSync(Rig &r);

// Pattern bytes for images and payloads.
Bytes pattern(size_t n, uint32_t seed);
bool writeFile(const std::string &path, const Bytes &b);
bool readFile(const std::string &path, Bytes *b);

}  // namespace linkrig
