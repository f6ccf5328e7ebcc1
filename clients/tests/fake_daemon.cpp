/*
 * Plays the daemon's side of a client test over a real socket. A test first listens, then starts
 * the client, accepts it, exchanges messages and finally reads the exit status and output. The
 * client may connect before accept is called, because the listen backlog holds the connection.
 * Waits are bounded by poll, so a silent client makes a test fail rather than hang.
 */
#include "fake_daemon.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

namespace fakedaemon {

namespace {

bool readable(int fd, int timeoutMs) {
  pollfd pf{fd, POLLIN, 0};
  // A peer that hung up also makes poll return 1, so true may mean end of stream; the recv that
  // follows tells which.
  return poll(&pf, 1, timeoutMs) == 1;
}

}  // namespace

FakeDaemon::~FakeDaemon() {
  // A test that closes clientFd itself must set it to -1, or the descriptor is closed twice.
  if (clientFd >= 0) {
    close(clientFd);
  }
  if (listenFd >= 0) {
    close(listenFd);
  }
}

bool FakeDaemon::accept() {
  if (!readable(listenFd, kWaitMs)) {
    return false;
  }
  clientFd = ::accept(listenFd, nullptr, nullptr);
  return clientFd >= 0;
}

Bytes FakeDaemon::receive(int timeoutMs) {
  if (clientFd < 0 || !readable(clientFd, timeoutMs)) {
    return {};
  }
  // On the UNIX socket one recv takes one whole message. TCP keeps no boundaries, so messages sent
  // back to back may arrive joined.
  uint8_t buffer[512];
  ssize_t got = recv(clientFd, buffer, sizeof(buffer), 0);
  if (got <= 0) {
    return {};
  }
  return Bytes(buffer, buffer + got);
}

bool FakeDaemon::send(const Bytes &message) {
  // Without MSG_NOSIGNAL, a client that has already ended would kill the test process by SIGPIPE;
  // this way the call returns false.
  return ::send(clientFd, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
}

Bytes FakeDaemon::receiveAfterAlive() {
  for (;;) {
    Bytes message = receive();
    // An empty result, from a time-out or a closed client, differs from 00 too and ends the loop.
    if (message != Bytes{0x00}) {
      return message;
    }
    send({0x00, 0x01});
  }
}

bool FakeDaemon::clientClosed(int timeoutMs) {
  if (!readable(clientFd, timeoutMs)) {
    return false;
  }
  uint8_t byte;
  // MSG_PEEK leaves the byte queued. Unread data gives 1 and so false: the client counts as closed
  // once its messages are consumed.
  return recv(clientFd, &byte, 1, MSG_PEEK) == 0;
}

std::unique_ptr<FakeDaemon> listenUnix() {
  auto daemon = std::make_unique<FakeDaemon>();
  daemon->socketPath = daemon->dir.file("uplinkd");
  daemon->listenFd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, daemon->socketPath.c_str(), sizeof(addr.sun_path) - 1);
  if (bind(daemon->listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
      listen(daemon->listenFd, 15) != 0) {
    return nullptr;
  }
  return daemon;
}

std::unique_ptr<FakeDaemon> listenTcp() {
  auto daemon = std::make_unique<FakeDaemon>();
  daemon->listenFd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(daemon->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back, so tests running side
  // by side do not collide.
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (bind(daemon->listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
      listen(daemon->listenFd, 15) != 0 ||
      getsockname(daemon->listenFd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    return nullptr;
  }
  daemon->tcpPort = ntohs(addr.sin_port);
  return daemon;
}

std::unique_ptr<hubtest::Process> startClient(const std::string &program, const std::vector<std::string> &args) {
  std::vector<std::string> argv = {hubtest::programPath(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  return hubtest::spawnProcess(argv);
}

int exitStatus(hubtest::Process &p, int timeoutMs) {
  if (!hubtest::waitExit(p, timeoutMs) || !WIFEXITED(p.status)) {
    return -1;
  }
  // The status keeps its low 8 bits, so a client returning -1 shows as 255 and stays distinct from
  // the -1 above.
  return WEXITSTATUS(p.status);
}

void expectCheckFails(const std::string &program, const std::vector<std::string> &args, const char *expression) {
  auto client = startClient(program, args);
  ASSERT_TRUE(hubtest::waitExit(*client, kWaitMs)) << expression;
  EXPECT_TRUE(WIFSIGNALED(client->status) && WTERMSIG(client->status) == SIGABRT) << expression;
  EXPECT_NE(hubtest::outputOf(*client).find(std::string("Assertion `") + expression + "' failed"), std::string::npos)
      << hubtest::outputOf(*client);
}

}  // namespace fakedaemon
