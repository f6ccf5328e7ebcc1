// A stand-in for uplinkd in client tests: listens on a UNIX-domain
// sequenced-packet socket (or on TCP), takes the one client it starts, and
// lets the test exchange byte-exact messages with it. It pins the clients to
// the client protocol independently of the daemon.
#pragma once

#include "testsupport.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fakedaemon {

using Bytes = std::vector<uint8_t>;

// Generous: the tests run on a loaded 2-core machine.
constexpr int kWaitMs = 10000;

struct FakeDaemon {
  hubtest::TempDir dir;
  std::string socketPath;
  int tcpPort = -1;
  int listenFd = -1;
  int clientFd = -1;
  ~FakeDaemon();

  // Waits for the client's connection; false on time-out.
  bool accept();
  // The client's next message; empty when none arrived in time or the
  // client closed.
  Bytes receive(int timeoutMs = kWaitMs);
  bool send(const Bytes &message);
  // Answers alive queries with 00 01 until a message other than the alive
  // query arrives, and returns it.
  Bytes receiveAfterAlive();
  // True when the client closed its end.
  bool clientClosed(int timeoutMs = kWaitMs);
};

std::unique_ptr<FakeDaemon> listenUnix();
std::unique_ptr<FakeDaemon> listenTcp();

// Starts a client program from the build tree with its arguments.
std::unique_ptr<hubtest::Process> startClient(const std::string &program, const std::vector<std::string> &args);

// Exit status of an ended client as the shell sees it, or -1 when it did not
// end in time or ended by a signal.
int exitStatus(hubtest::Process &p, int timeoutMs = kWaitMs);

// Runs a client that must abort on the start-up check quoting expression.
void expectCheckFails(const std::string &program, const std::vector<std::string> &args, const char *expression);

}  // namespace fakedaemon
