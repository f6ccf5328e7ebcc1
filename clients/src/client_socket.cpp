#include "client_socket.h"

#include "util/startup_check.h"

#include <uplink/protocol.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Dotted IPv4 addresses are at most 15 characters; longer text cannot be one.
constexpr size_t kHostTextSize = 16;

int connectUnix(const char *socketPath) {
  struct sockaddr_un addrUn = {};
  struct sockaddr_un *sockaddrUn = &addrUn;
  size_t pathLen = strlen(socketPath);
  // The path and its terminating 0 must fit the address record's field.
  if (pathLen >= sizeof(addrUn.sun_path)) {
    fprintf(stderr, "socket path too long (%zu bytes, at most %zu): %s\n", pathLen, sizeof(addrUn.sun_path) - 1,
            socketPath);
    return -1;
  }
  addrUn.sun_family = AF_UNIX;
  memcpy(addrUn.sun_path, socketPath, pathLen + 1);

  int socketFd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  // clang-format off
    startupCheck(socketFd != -1);
    startupCheck(connect(socketFd, (struct sockaddr* ) sockaddrUn, sizeof(struct sockaddr_un)) == 0);
  // clang-format on
  return socketFd;
}

int connectTcp(const char *socketAddr) {
  const char *colonPtr = strchr(socketAddr, ':');
  // clang-format off
    startupCheck(colonPtr);
  // clang-format on

  char host[kHostTextSize] = {};
  size_t hostLen = static_cast<size_t>(colonPtr - socketAddr);
  struct sockaddr_in addrIn = {};
  struct sockaddr_in *sockaddrIn = &addrIn;
  addrIn.sin_family = AF_INET;
  // Text too long for a dotted address keeps INADDR_NONE, so the connect
  // check below reports it.
  addrIn.sin_addr.s_addr = INADDR_NONE;
  if (hostLen < sizeof(host)) {
    memcpy(host, socketAddr, hostLen);
    addrIn.sin_addr.s_addr = inet_addr(host);
  }
  addrIn.sin_port = htons(static_cast<uint16_t>(strtol(colonPtr + 1, nullptr, 10)));

  int socketFd = socket(AF_INET, SOCK_STREAM, 0);
  // clang-format off
    startupCheck(socketFd != -1);
    startupCheck(connect(socketFd, (struct sockaddr* ) sockaddrIn, sizeof(struct sockaddr_in)) == 0);
  // clang-format on
  return socketFd;
}

}  // namespace

int connectDaemon(const char *socketPath, const char *socketAddr) {
  int socketFd = -1;
  if (socketPath) {
    socketFd = connectUnix(socketPath);
    if (socketFd == -1) {
      return -1;
    }
  }
  if (socketAddr) {
    int tcpFd = connectTcp(socketAddr);
    // Only one connection is used; the daemon sees the other one leave.
    if (socketFd != -1) {
      close(socketFd);
    }
    socketFd = tcpFd;
  }
  return socketFd;
}

long sendMessage(int socketFd, const uint8_t *data, size_t len) { return send(socketFd, data, len, MSG_NOSIGNAL); }

long sendAliveQuery(int socketFd) {
  static constexpr uint8_t kQuery[] = {uplink::MsgAlive};
  return sendMessage(socketFd, kQuery, sizeof(kQuery));
}

void pauseAliveQuery() { usleep(kAlivePauseUs); }
