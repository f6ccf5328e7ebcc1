// upcmd: sends one MCU command through uplinkd and prints the first reply
// that starts with the expected bytes.
//
// Waits until the daemon reports the MCU alive (asking again every 50 ms),
// sends the command each time it does, and ends with 1 after the reply line,
// or with -1 after the time-out, a receive error or the daemon closing.
#include "client_args.h"
#include "util/startup_check.h"
#include "client_events.h"
#include "client_socket.h"
#include "cmd_reply.h"
#include "get_cmd.h"

#include <uplink/protocol.h>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr int kResultMatch = 1;
constexpr int kResultFail = -1;
constexpr long kUsPerSecond = 1000000;

struct CmdSettings_t {
  const char *socketPath = nullptr;
  const char *socketAddr = nullptr;
  const char *cmdInStr = nullptr;
  int32_t cmdInHexLen = 0;
  const char *cmdOutStr = nullptr;
  int32_t cmdOutHexLen = 0;
  int32_t timeoutUs = 0;
};

CmdSettings_t settings;

uint8_t cmdIn[kCmdBufferSize];
int32_t cmdInLen;
uint8_t cmdOut[kCmdBufferSize];
int32_t cmdOutLen;
uint8_t recvBuffer[kRecvBufferSize];

int socketFd = -1;
int timeoutFd = -1;
int epollFd = -1;

void parseOptions(int argc, char **argv) {
  opterr = 0;
  int option;
  while ((option = getopt(argc, argv, "P:A:i:I:o:O:t:h")) != -1) {
    switch (option) {
      case 'P':
        settings.socketPath = optarg;
        break;
      case 'A':
        settings.socketAddr = optarg;
        break;
      case 'i':
        settings.cmdInStr = optarg;
        break;
      case 'I':
        settings.cmdInHexLen = argToInt32(optarg);
        break;
      case 'o':
        settings.cmdOutStr = optarg;
        break;
      case 'O':
        settings.cmdOutHexLen = argToInt32(optarg);
        break;
      case 't':
        settings.timeoutUs = argToInt32(optarg);
        break;
      case 'h':
        printf(
            "%s -P /path/to/unix/socket -A addr.to.tcp.socket:port -i cmdIn -I hexLen -o cmdOut -O hexLen -t "
            "timeoutUs\n",
            argv[0]);
        // Out before a failing start-up check aborts without flushing.
        fflush(stdout);
        break;
      default:
        break;
    }
  }
}

// The daemon takes one message of at most 256 bytes: a longer command would
// reach the MCU cut short, so it is refused rather than sent.
bool convertCommand() {
  if (getCmd(settings.cmdInStr, settings.cmdInHexLen, cmdIn, kCmdBufferSize, &cmdInLen) != 0 ||
      static_cast<size_t>(cmdInLen) > size_t{uplink::kMessageMax}) {
    fprintf(stderr, "command too long: at most %zu bytes can be sent\n", size_t{uplink::kMessageMax});
    return false;
  }
  if (!settings.cmdOutStr) {
    memcpy(cmdOut, cmdIn, static_cast<size_t>(cmdInLen));
    cmdOutLen = cmdInLen;
    return true;
  }
  if (getCmd(settings.cmdOutStr, settings.cmdOutHexLen, cmdOut, kCmdBufferSize, &cmdOutLen) != 0) {
    fprintf(stderr, "expected reply too long: at most %zu bytes\n", kCmdBufferSize);
    return false;
  }
  return true;
}

void startTimeout() {
  timeoutFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
  // clang-format off
    startupCheck(timeoutFd != -1);
  // clang-format on
  struct itimerspec expiry = {};
  expiry.it_value.tv_sec = settings.timeoutUs / kUsPerSecond;
  expiry.it_value.tv_nsec = (settings.timeoutUs % kUsPerSecond) * 1000;
  startupCheckAs(timerfd_settime(timeoutFd, 0, &expiry, nullptr) != -1,
                 "timerfd_settime(timeoutFd, 0, &new, ((void *)0)) != -1");
}

int readSocket() {
  ssize_t got = recv(socketFd, recvBuffer, kRecvLimit, 0);
  if (got < 0) {
    printf("%s\r\n", strerror(errno));
    return kResultFail;
  }
  if (got == 0) {
    return kResultFail;
  }
  size_t len = static_cast<size_t>(got);
  recvBuffer[len] = 0;
  if (recvBuffer[0] == uplink::MsgAlive) {
    if (recvBuffer[1] == kAliveYes) {
      sendMessage(socketFd, cmdIn, static_cast<size_t>(cmdInLen));
    } else {
      pauseAliveQuery();
      sendAliveQuery(socketFd);
    }
    return 0;
  }
  if (!matchReply(recvBuffer, len, cmdOut, static_cast<size_t>(cmdOutLen))) {
    return 0;
  }
  char line[kReplyLineSize];
  size_t lineLen = formatReply(line, recvBuffer, len, settings.cmdOutHexLen);
  fwrite(line, 1, lineLen, stdout);
  return kResultMatch;
}

int readTimeout() {
  uint64_t expirations = 0;
  if (read(timeoutFd, &expirations, sizeof(expirations)) != sizeof(expirations)) {
    return 0;
  }
  printf("timeout ... \r\n");
  return kResultFail;
}

// Any result but 0 ends the exchange.
bool handleEvent(int fd, int *result) {
  *result = fd == socketFd ? readSocket() : fd == timeoutFd ? readTimeout() : 0;
  return *result != 0;
}

}  // namespace

int main(int argc, char **argv) {
  parseOptions(argc, argv);
  const char *socketPath = settings.socketPath;
  const char *socketAddr = settings.socketAddr;
  const char *cmdInStr = settings.cmdInStr;
  // clang-format off
    startupCheck(socketPath || socketAddr);
    startupCheck(cmdInStr);
  // clang-format on
  if (!convertCommand()) {
    return kExitRefused;
  }
  // clang-format off
    startupCheck(cmdInLen && cmdOutLen);
  // clang-format on

  socketFd = connectDaemon(socketPath, socketAddr);
  if (socketFd == -1) {
    return kExitRefused;
  }
  startTimeout();
  epollFd = epoll_create(kMaxEvents);
  // clang-format off
    startupCheck(addEvent(epollFd, socketFd, EPOLLIN) != -1);
    startupCheck(addEvent(epollFd, timeoutFd, EPOLLIN) != -1);
  // clang-format on

  sendAliveQuery(socketFd);
  return runEventLoop(epollFd, socketFd, handleEvent);
}
