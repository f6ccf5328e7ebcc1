// upver: prints the MCU's firmware version, asked through uplinkd.
//
// Waits until the daemon reports the MCU alive (asking again every 50 ms, at
// most -t's worth of waits), sends the version request each time it does, and
// prints the first version reply as one line. Ends with 0 after the line or
// when the connection ends, with -1 after the time-out.
#include "client_args.h"
#include "util/startup_check.h"
#include "client_events.h"
#include "client_socket.h"
#include "version_line.h"

#include <uplink/protocol.h>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kResultTimeout = -1;

const char *socketPath;
const char *socketAddr;
int32_t timeoutThrd = -1;
int32_t timeoutCnt;

uint8_t recvBuffer[kRecvBufferSize];
int socketFd = -1;
int epollFd = -1;

void parseOptions(int argc, char **argv) {
  opterr = 0;
  int option;
  while ((option = getopt(argc, argv, "P:A:t:h")) != -1) {
    switch (option) {
      case 'P':
        socketPath = optarg;
        break;
      case 'A':
        socketAddr = optarg;
        break;
      case 't':
        timeoutThrd = versionWaits(argToInt32(optarg));
        break;
      case 'h':
        printf("%s -P /path/to/unix/socket -A addr.to.tcp.socket:port -t timeoutUs\n", argv[0]);
        // Out before a failing start-up check aborts without flushing.
        fflush(stdout);
        break;
      default:
        break;
    }
  }
}

// Handles one readable event on the socket; returns true when finished.
bool readSocket(int, int *result) {
  ssize_t got = recv(socketFd, recvBuffer, kRecvLimit, 0);
  if (got <= 0) {
    printf("errno = %s\r\n", strerror(errno));
    return true;
  }
  size_t len = static_cast<size_t>(got);
  recvBuffer[len] = 0;
  if (recvBuffer[0] == uplink::MsgAlive) {
    if (recvBuffer[1] == kAliveYes) {
      sendMessage(socketFd, kVersionRequest, sizeof(kVersionRequest));
      return false;
    }
    if (timeoutThrd >= 0 && timeoutCnt >= timeoutThrd) {
      printf("timeout\r\n");
      *result = kResultTimeout;
      return true;
    }
    ++timeoutCnt;
    pauseAliveQuery();
    sendAliveQuery(socketFd);
    return false;
  }
  char line[kVersionLineSize];
  size_t lineLen = formatVersion(line, recvBuffer, len);
  if (lineLen == 0) {
    return false;
  }
  fwrite(line, 1, lineLen, stdout);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  parseOptions(argc, argv);
  // clang-format off
    startupCheck(socketPath || socketAddr);
  // clang-format on

  socketFd = connectDaemon(socketPath, socketAddr);
  if (socketFd == -1) {
    return kExitRefused;
  }
  epollFd = epoll_create(kMaxEvents);
  // clang-format off
    startupCheck(addEvent(epollFd, socketFd, EPOLLIN) != -1);
  // clang-format on

  sendAliveQuery(socketFd);
  return runEventLoop(epollFd, socketFd, readSocket);
}
