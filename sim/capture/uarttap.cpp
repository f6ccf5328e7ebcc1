// uarttap: a real MCU link in Wireshark. Reads the UART through one or two tty
// devices (a sniffer cable gives each direction on a port of its own; on a PC, a
// pty pair stands in), cuts each direction into packets as uart_cut.h says, and
// writes them live as pcapng on the hub's UART interface, for the dissectors of
// sim/capture/dissectors.
//   uarttap [-b SPEED] [--gap MS] [-c COUNT] [--mcu TTY] [--hub TTY] OUT|-
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "pcapng.h"
#include "serial.h"
#include "uart_cut.h"

namespace {

// A frame whose bytes pause this long is handed on as it is (a break in it).
constexpr int kDefaultGapMs = 20;

// One direction of the link. A null path means it was not asked for, fd -1 that it is not open or
// has ended. Each side has its own cutter, so bytes of the two lines never mix in a packet.
struct Side {
  const char *path = nullptr;
  int fd = -1;
  capture::Direction dir;
  capture::UartCutter cut;
};

capture::PcapngWriter writer;
uint64_t packets = 0;
long maxPackets = 0;
// Set once per turn of the main loop and read by onPacket, so packets cut in the same turn share a
// timestamp.
uint64_t readAtUs = 0;

void usage(FILE *to) {
  fprintf(to,
          "usage: uarttap [-b SPEED] [--gap MS] [-c COUNT] [--mcu TTY] [--hub TTY] OUT|-\n"
          "  Writes the MCU's UART as pcapng (live: OUT may be a FIFO for wireshark -k -i).\n"
          "  --mcu TTY   the line the MCU sends on (inbound, towards the hub's CPU)\n"
          "  --hub TTY   the line the hub sends on (outbound)\n"
          "  -b SPEED    line speed in bit/s for both (default: as the devices are set)\n"
          "  --gap MS    a frame pausing this long is written as it is (default %d)\n"
          "  -c COUNT    end after COUNT packets\n"
          "Exit status: 0 done (a signal, COUNT reached, both lines closed), 1 a device\n"
          "or the output failed, 2 a usage error.\n",
          kDefaultGapMs);
}

uint64_t nowUs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // 3 s and 5000 ns give 3000005. The cast comes before the multiplication so that it is done in
  // 64 bits.
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// The sink for both cutters: ctx is the Side whose bytes were cut, and 0 is the index of the one
// interface main registers.
void onPacket(void *ctx, const uint8_t *p, size_t n) {
  const Side *s = static_cast<const Side *>(ctx);
  capture::pcapngPacket(&writer, 0, readAtUs, s->dir, p, n);
  ++packets;
}

bool openSide(Side *s, int32_t speed) {
  // O_NONBLOCK keeps the open from waiting for a carrier or a FIFO's writer, and O_NOCTTY keeps
  // the tty from becoming the controlling terminal.
  s->fd = open(s->path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (s->fd < 0) {
    fprintf(stderr, "uarttap: cannot open %s: %s\n", s->path, strerror(errno));
    return false;
  }
  termios tio;
  if (tcgetattr(s->fd, &tio) != 0) return true;  // not a tty (a FIFO, a file): bytes as they come
  makeRaw(tio, 8, 'N', 1, 0);
  if (speed > 0) {
    cfsetispeed(&tio, speedCode(speed));
    cfsetospeed(&tio, speedCode(speed));
  }
  if (tcsetattr(s->fd, TCSANOW, &tio) != 0) {
    fprintf(stderr, "uarttap: cannot set up %s: %s\n", s->path, strerror(errno));
    return false;
  }
  return true;
}

bool parseNumber(const char *text, long max, long *out) {
  char *end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  // Refuses overflow, text without digits, trailing characters ("12x") and negatives. Zero passes,
  // so a caller that cannot take it checks for itself.
  if (errno != 0 || end == text || *end != '\0' || v < 0 || v > max) return false;
  *out = v;
  return true;
}

struct Options {
  long speed = 0, gapMs = kDefaultGapMs;
  const char *out = nullptr;
};

// 0 to go on, else the exit status (help given, or a usage error said).
int parseOptions(int argc, char **argv, Side *sides, Options *o) {
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
      usage(stdout);
      return -1;
    } else if (strcmp(a, "--mcu") == 0 && hasValue) {
      sides[0].path = argv[++i];
    } else if (strcmp(a, "--hub") == 0 && hasValue) {
      sides[1].path = argv[++i];
    } else if (strcmp(a, "-b") == 0 && hasValue) {
      if (!parseNumber(argv[++i], 4000000, &o->speed) || speedCode(static_cast<int32_t>(o->speed)) == B0) {
        fprintf(stderr, "uarttap: no line speed %s\n", argv[i]);
        return 2;
      }
    } else if (strcmp(a, "--gap") == 0 && hasValue) {
      // A gap of 0 would make poll return at once, and a frame split over two reads could go out
      // in pieces.
      if (!parseNumber(argv[++i], 60000, &o->gapMs) || o->gapMs == 0) {
        fprintf(stderr, "uarttap: --gap takes milliseconds, 1 to 60000\n");
        return 2;
      }
    } else if (strcmp(a, "-c") == 0 && hasValue) {
      // 0 is accepted and means no limit.
      if (!parseNumber(argv[++i], 1000000000L, &maxPackets)) {
        fprintf(stderr, "uarttap: -c takes a packet count\n");
        return 2;
      }
    } else if (a[0] == '-' && a[1] != '\0') {
      fprintf(stderr, "uarttap: unknown option or missing value: %s (try -h)\n", a);
      return 2;
    } else if (o->out == nullptr) {
      // A lone "-" gets here too, as the option test above wants a second character.
      o->out = a;
    } else {
      fprintf(stderr, "uarttap: unexpected argument %s (try -h)\n", a);
      return 2;
    }
  }
  if (o->out == nullptr || (sides[0].path == nullptr && sides[1].path == nullptr)) {
    usage(stderr);
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  Side sides[2];
  // The order is fixed: parseOptions puts --mcu in sides[0] and --hub in sides[1].
  sides[0].dir = capture::DIR_INBOUND;
  sides[1].dir = capture::DIR_OUTBOUND;
  Options o;
  const int bad = parseOptions(argc, argv, sides, &o);
  // Help returns -1, because 0 already means go on, and becomes exit status 0 here.
  if (bad != 0) return bad < 0 ? 0 : bad;
  const long speed = o.speed, gapMs = o.gapMs;
  const char *out = o.out;
  for (Side &s : sides) {
    if (s.path != nullptr && !openSide(&s, static_cast<int32_t>(speed))) return 1;
  }
  // With SIGPIPE ignored, a reader that goes away shows up as EPIPE from a write, which the loop
  // takes as a normal end.
  signal(SIGPIPE, SIG_IGN);
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGHUP);
  // The signals must be blocked, or their default action would end the process before signalfd
  // could report them and the held bytes could be written.
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  const int signals = signalfd(-1, &mask, SFD_CLOEXEC);
  const int outFd = strcmp(out, "-") == 0 ? 1 : open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (outFd < 0 || signals < 0) {
    fprintf(stderr, "uarttap: cannot open %s: %s\n", out, strerror(errno));
    return 1;
  }
  const capture::PcapngInterface uart = capture::kHubWires[capture::WIRE_UART];
  if (capture::pcapngStart(&writer, outFd, "uarttap", &uart, 1) != 0 || capture::pcapngFlush(&writer) != 0) {
    fprintf(stderr, "uarttap: writing %s: %s\n", out, strerror(errno));
    return 1;
  }
  int rc = 0;
  bool stop = false;
  while (!stop && (sides[0].fd >= 0 || sides[1].fd >= 0)) {
    // poll skips a negative descriptor and leaves its revents 0, so a side not given or closed
    // keeps its place and fds[k] matches sides[k].
    pollfd fds[3] = {{sides[0].fd, POLLIN, 0}, {sides[1].fd, POLLIN, 0}, {signals, POLLIN, 0}};
    // A feed ends any run itself, so only an unfinished frame or block is held here. With nothing
    // held, poll waits without a limit.
    const bool holding = sides[0].cut.state != capture::CUT_IDLE || sides[1].cut.state != capture::CUT_IDLE;
    const int r = poll(fds, 3, holding ? static_cast<int>(gapMs) : -1);
    if (r < 0 && errno != EINTR) break;
    readAtUs = nowUs();
    if (r == 0) {
      for (Side &s : sides) capture::uartCutFlush(&s.cut, onPacket, &s);
    }
    for (int k = 0; k < 2; ++k) {
      Side &s = sides[k];
      // Any event leads to a read, a hang-up or error without POLLIN too, since the read's result
      // tells whether the line is gone.
      if (s.fd < 0 || fds[k].revents == 0) continue;
      uint8_t buf[4096];
      const ssize_t n = read(s.fd, buf, sizeof buf);
      if (n > 0) {
        capture::uartCutFeed(&s.cut, buf, static_cast<size_t>(n), onPacket, &s);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // The line is gone (a pty whose other end closed reads EIO): what is held goes out.
        capture::uartCutFlush(&s.cut, onPacket, &s);
        close(s.fd);
        s.fd = -1;
      }
    }
    if (fds[2].revents != 0) stop = true;
    // Tested after both reads, so packets cut in this turn are all written even when they pass
    // COUNT.
    if (maxPackets > 0 && packets >= static_cast<uint64_t>(maxPackets)) stop = true;
    if (capture::pcapngFlush(&writer) != 0) {
      if (errno != EPIPE) {
        fprintf(stderr, "uarttap: writing %s: %s\n", out, strerror(errno));
        rc = 1;
      }
      break;
    }
  }
  // Frames still incomplete at the end are handed on too, stamped with the last turn's time.
  for (Side &s : sides) capture::uartCutFlush(&s.cut, onPacket, &s);
  if (rc == 0 && capture::pcapngFlush(&writer) != 0 && errno != EPIPE) rc = 1;
  fprintf(stderr, "uarttap: %llu packets\n", static_cast<unsigned long long>(packets));
  return rc;
}
