// upflash: runs an MCU firmware update through uplinkd and prints its status
// and progress lines.
//
// Sends one update request and then follows the status and progress messages
// that the daemon sends to every client, so an update started by another
// client is shown too. SIGINT asks the daemon to abort. The exit status tells
// the outcome: 0 done, negative (256 plus it to the shell) per failure.
#include "client_args.h"
#include "util/startup_check.h"
#include "client_events.h"
#include "client_socket.h"
#include "flash_messages.h"

#include <uplink/protocol.h>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char *socketPath;
const char *socketAddr;
int32_t version = -1;
int32_t retry = 0;
const char *otaPath;

uint8_t buffer[kFlashRequestSize];
uint8_t recvBuffer[kRecvBufferSize];
// Read by signalHandler, so written once before the handler can use it.
volatile int socketFd = -1;
int epollFd = -1;

void parseOptions(int argc, char **argv) {
  opterr = 0;
  int option;
  while ((option = getopt(argc, argv, "P:A:r:v:o:h")) != -1) {
    switch (option) {
      case 'P':
        socketPath = optarg;
        break;
      case 'A':
        socketAddr = optarg;
        break;
      case 'r':
        retry = argToInt32(optarg);
        break;
      case 'v':
        version = argToInt32(optarg);
        break;
      case 'o':
        otaPath = optarg;
        break;
      case 'h':
        printf("%s -P /path/to/unix/socket -A addr.to.tcp.socket:port -r retry (0 = infinite) -v version -o otaPath\n",
               argv[0]);
        // Out before a failing start-up check aborts without flushing.
        fflush(stdout);
        break;
      default:
        break;
    }
  }
}

// The abort request: a lone 03, which the daemon honours only from the
// client whose update it runs. send is async-signal-safe.
void signalHandler(int signal) {
  if (signal == SIGINT) {
    static constexpr uint8_t kAbort[] = {uplink::MsgFirmware};
    send(socketFd, kAbort, sizeof(kAbort), MSG_NOSIGNAL);
  }
}

void printLine(const char *line, size_t len) {
  fwrite(line, 1, len, stdout);
  // The caller reads the lines as they come, through a pipe.
  fflush(stdout);
}

// Acts on one status message; returns true when finished.
bool handleStatus(uint8_t status, int *result) {
  const FlashStatus_t *row = findFlashStatus(status);
  if (!row) {
    return false;
  }
  printf("%s\n", row->line);
  fflush(stdout);
  if (row->setsResult) {
    *result = row->result;
  }
  switch (row->next) {
    case FlashNext::Wait:
      return false;
    case FlashNext::Finish:
      return true;
    case FlashNext::CountDown:
      return --retry == 0;
  }
  return false;
}

// Handles one readable event on the socket; returns true when finished.
bool readSocket(int, int *result) {
  ssize_t got = recv(socketFd, recvBuffer, kRecvLimit, 0);
  if (got < 0) {
    if (errno == EINTR) {
      return false;
    }
    printf("%s\r\n", strerror(errno));
    return true;
  }
  if (got == 0) {
    return true;
  }
  size_t len = static_cast<size_t>(got);
  recvBuffer[len] = 0;
  if (recvBuffer[0] != uplink::MsgFirmware) {
    return false;
  }
  if (len == size_t{uplink::kProgressMessageLen}) {
    char line[kProgressLineSize];
    printLine(line, formatProgress(line, recvBuffer));
    return false;
  }
  if (len == size_t{uplink::kStatusMessageLen}) {
    return handleStatus(recvBuffer[1], result);
  }
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  parseOptions(argc, argv);
  // clang-format off
    startupCheck(socketPath || socketAddr);
    startupCheck(version != -1 && otaPath);
  // clang-format on
  size_t requestLen = buildFlashRequest(buffer, version, retry, otaPath);
  // The daemon makes as many attempts as the byte it is sent says (0: no
  // limit); counting the same byte keeps the client from waiting on after
  // the daemon's last attempt when -r lies outside 0..255.
  retry &= 0xFF;
  if (requestLen == 0) {
    fprintf(stderr, "image path too long (%zu bytes, at most %zu): %s\n", strlen(otaPath), kFlashPathMax, otaPath);
    return kExitRefused;
  }
  startupCheckAs(signal(SIGINT, signalHandler) != SIG_ERR, "signal(2, signalHandler) != ((__sighandler_t) -1)");

  int fd = connectDaemon(socketPath, socketAddr);
  if (fd == -1) {
    return kExitRefused;
  }
  socketFd = fd;
  epollFd = epoll_create(kMaxEvents);
  // clang-format off
    startupCheck(addEvent(epollFd, socketFd, EPOLLIN) != -1);
  // clang-format on

  // clang-format off
    startupCheck(send(socketFd, buffer, 4 + strlen(otaPath), MSG_NOSIGNAL) >0);
  // clang-format on
  // The wait interrupted by SIGINT (the abort request was just sent) is repeated.
  return runEventLoop(epollFd, socketFd, readSocket);
}
