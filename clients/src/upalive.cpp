// upalive: asks uplinkd whether it answers, for the start-up script's supervisor.
//
// Sends one alive query (00) and waits at most -t milliseconds for the daemon's
// alive status, whatever the MCU's state: the daemon answers it even during an MCU
// update, and it sends nothing to the MCU. Prints "alive N" (N: the MCU's liveness
// byte) and ends with 0 on an answer, prints "no answer" and ends with 1 without
// one; a socket nobody listens on ends at the start-up check of the connection.
#include "client_args.h"
#include "client_socket.h"
#include "util/startup_check.h"

#include <uplink/protocol.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr int kExitNoAnswer = 1;
constexpr int kDefaultWaitMs = 5000;

const char *socketPath;
const char *socketAddr;
int waitMs = kDefaultWaitMs;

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
        waitMs = argToInt32(optarg);
        break;
      case 'h':
        printf("%s -P /path/to/unix/socket -A addr.to.tcp.socket:port -t waitMs (default %d)\n", argv[0],
               kDefaultWaitMs);
        fflush(stdout);
        break;
      default:
        break;
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  parseOptions(argc, argv);
  // clang-format off
    startupCheck(socketPath || socketAddr);
  // clang-format on
  const int socketFd = connectDaemon(socketPath, socketAddr);
  if (socketFd == -1) {
    return kExitRefused;
  }
  sendAliveQuery(socketFd);
  // Other clients' broadcasts may come first: only the alive status counts.
  uint8_t reply[kRecvBufferSize];
  pollfd pfd{socketFd, POLLIN, 0};
  while (poll(&pfd, 1, waitMs > 0 ? waitMs : 0) == 1) {
    const ssize_t got = recv(socketFd, reply, kRecvLimit, 0);
    if (got <= 0) {
      break;
    }
    if (reply[0] == uplink::MsgAlive && got >= 2) {
      printf("alive %u\n", reply[1]);
      return 0;
    }
  }
  printf("no answer\n");
  return kExitNoAnswer;
}
