// uplinkd: owns the MCU's UART and serves the local clients of the MCU link.
// Start-up: settings, sockets, serial line, timers, epoll; then one loop forever.
// Every start-up step is checked; a failed check aborts with the C library's
// assertion message naming the condition that had to hold.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include "clients.h"
#include "config.h"
#include "eventloop.h"
#include "frame.h"
#include "link.h"
#include "serial.h"
#include "update.h"
#include "util/log.h"
#include "util/startup_check.h"

namespace {

constexpr int kListenBacklog = (0x01 << 4) - 1;
constexpr size_t kIpv4TextMax = 15;  // 255.255.255.255

[[noreturn]] void runEventLoop() {
  for (;;) loopWait();
}

// The address part of "a.b.c.d:port" as inet_addr reads it; an address part too
// long for any dotted IPv4 text reads as invalid.
in_addr_t tcpAddress(const char *text, const char *colonPtr) {
  char addr[kIpv4TextMax + 1];
  size_t len = static_cast<size_t>(colonPtr - text);
  if (len > kIpv4TextMax) return INADDR_NONE;
  memcpy(addr, text, len);
  addr[len] = 0;
  return inet_addr(addr);
}

// Descriptors 0 to 2 must be taken before anything is opened: started with one
// of them closed, the serial device could land on 1 and receive the log.
void holdStandardDescriptors() {
  for (;;) {
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd > 2) close(fd);
    if (fd < 0 || fd > 2) return;
    // Only the three standard numbers matter, and they are not closed on exec.
    fcntl(fd, F_SETFD, 0);
  }
}

}  // namespace

int main(int argc, char **argv) {
  (void)argc;
  holdStandardDescriptors();
  // Lines reach a log file or pipe as they are written: nothing is lost when the
  // daemon is killed, which is how it ends.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  parseOptions(argv);
  const Settings_t &settings = ::settings();
  const char *socketPath = settings.socketPath;
  const char *socketAddr = settings.socketAddr;
  const char *serialPath = settings.serialPath;
  int unixFd = -1, tcpFd = -1;
  // clang-format off
  startupCheck(socketPath || socketAddr);
  startupCheck(serialPath);
  // clang-format on
  printConfig();

  if (socketPath) {
    struct sockaddr_un sunStorage {};
    struct sockaddr_un *sockaddrUn = &sunStorage;
    // A path that does not fit sun_path would be cut or overrun: refuse it.
    if (strlen(socketPath) >= sizeof sockaddrUn->sun_path) {
      fprintf(stderr, "%s: socket path too long (%zu bytes, at most %zu): %s\n", argv[0], strlen(socketPath),
              sizeof sockaddrUn->sun_path - 1, socketPath);
      return EXIT_FAILURE;
    }
    unixFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddrUn->sun_family = AF_UNIX;
    memcpy(sockaddrUn->sun_path, socketPath, strlen(socketPath) + 1);
    // clang-format off
    startupCheck(unixFd != -1);
    // clang-format on
    startupCheckAs(remove(socketPath) != -1 || errno == ENOENT,
                   "remove(socketPath) != -1 || (*__errno_location ()) == 2");
    // clang-format off
    startupCheck(bind(unixFd, (struct sockaddr* ) sockaddrUn, sizeof(struct sockaddr_un)) == 0);
    // clang-format on
    startupCheckAs(listen(unixFd, kListenBacklog) == 0, "listen(unixFd, ((0x01 << 4) - 1)) == 0");
  }

  if (socketAddr) {
    const char *colonPtr = strchr(socketAddr, ':');
    // clang-format off
    startupCheck(colonPtr);
    // clang-format on
    // strtol alone would bind "abc" to port 0 (any port) and "99999" to another one.
    char *portEnd = nullptr;
    errno = 0;
    long port = strtol(colonPtr + 1, &portEnd, 10);
    if (errno != 0 || portEnd == colonPtr + 1 || *portEnd != 0 || port < 1 || port > 65535) {
      fprintf(stderr, "%s: bad TCP port (a number from 1 to 65535): %s\n", argv[0], colonPtr + 1);
      return EXIT_FAILURE;
    }
    struct sockaddr_in sinStorage {};
    struct sockaddr_in *sockaddrIn = &sinStorage;
    sockaddrIn->sin_family = AF_INET;
    sockaddrIn->sin_port = htons(static_cast<uint16_t>(port));
    sockaddrIn->sin_addr.s_addr = tcpAddress(socketAddr, colonPtr);
    tcpFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // clang-format off
    startupCheck(tcpFd != -1);
    // clang-format on
    int one = 1;
    startupCheckAs(setsockopt(tcpFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(int)) == 0,
                   "setsockopt(tcpFd, 1, 2, &(int){1}, sizeof(int)) == 0");
    startupCheckAs(setsockopt(tcpFd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(int)) == 0,
                   "setsockopt(tcpFd, 1, 15, &(int){1}, sizeof(int)) == 0");
    // clang-format off
    startupCheck(bind(tcpFd, (struct sockaddr* ) sockaddrIn, sizeof(struct sockaddr_in)) == 0);
    // clang-format on
    startupCheckAs(listen(tcpFd, kListenBacklog) == 0, "listen(tcpFd, ((0x01 << 4) - 1)) == 0");
  }

  int serialFd = open(serialPath, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // clang-format off
  startupCheck(serialFd != -1);
  // clang-format on
  int32_t serialSpeed = settings.serialSpeed, serialDataBits = settings.serialDataBits,
          serialParity = settings.serialParity, serialStopBits = settings.serialStopBits,
          serialFlowCtrl = settings.serialFlowCtrl, serialLowLatency = settings.serialLowLatency,
          serialFifoSize = settings.serialFifoSize;
  // clang-format off
  startupCheck(setSerial( serialFd, serialSpeed, serialDataBits, serialParity, serialStopBits, serialFlowCtrl, serialLowLatency, serialFifoSize) == 0);
  // clang-format on

  int probeFd = createTimer();
  int retransFd = createTimer();
  int timeoutFd = createTimer();
  // clang-format off
  startupCheck(probeFd != -1);
  startupCheck(retransFd != -1);
  startupCheck(timeoutFd != -1);
  // clang-format on

  // The daemon's one link, its clients and its update: main owns them and hands
  // each module its state (the handlers get it as their context).
  static Link_t link;
  static Clients_t clients;
  static Update_t update;

  // Each descriptor goes in with its handler; the checks report the calls they stand for.
  loopInit();
  linkAttach(link, serialFd, probeFd, retransFd, timeoutFd);
  clientsInit(clients, link);
  updateInit(update, link, clients);
  if (unixFd != -1)
    startupCheckAs(loopAdd(unixFd, EPOLLIN, onUnixListen, &clients) != -1, "addEvent(epollFd, unixFd, EPOLLIN) != -1");
  if (tcpFd != -1)
    startupCheckAs(loopAdd(tcpFd, EPOLLIN, onTcpListen, &clients) != -1, "addEvent(epollFd, tcpFd, EPOLLIN) != -1");
  startupCheckAs(loopAdd(serialFd, EPOLLIN, onSerialEvent, &link) != -1, "addEvent(epollFd, serialFd, EPOLLIN) != -1");
  startupCheckAs(loopAdd(probeFd, EPOLLIN, onProbeTimer, &link) != -1, "addEvent(epollFd, probeFd, EPOLLIN) != -1");
  startupCheckAs(loopAdd(retransFd, EPOLLIN, onRetransTimer, &link) != -1,
                 "addEvent(epollFd, retransFd, EPOLLIN) != -1");
  startupCheckAs(loopAdd(timeoutFd, EPOLLIN, onTimeoutTimer, &link) != -1,
                 "addEvent(epollFd, timeoutFd, EPOLLIN) != -1");

  buildCrcTable();
  Log_Timestamp_Set(settings.timestampEnabled);
  tcflush(serialFd, TCIOFLUSH);
  sendHello(link);
  runEventLoop();
}
