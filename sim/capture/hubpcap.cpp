// hubpcap: the hub simulator's timeline as a pcapng capture, one interface per
// wire. The UART and SDIO packets are the simulators' raw lines (wire_log.h), the
// bus and cloud packets the brokers' subscribers' lines: the topic, a zero byte,
// the payload. Other lines (decoded frames, process events) are not packets.
//   hubpcap [--follow] [--while-pid PID] TIMELINE|- OUT|-
// OUT may be a FIFO that `wireshark -k -i OUT` reads: with --follow the capture
// goes on as the timeline grows, each batch of packets flushed at once, until the
// process PID ends (its last lines still taken), a signal, or the reader leaves.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "cjson/cJSON.h"
#include "hex_text.h"
#include "pcapng.h"

namespace {

using capture::Direction;

struct Counts {
  uint64_t packets[capture::WIRE_COUNT] = {};
  uint64_t skipped = 0;  // lines that are not JSON of a known shape
};

capture::PcapngWriter writer;
Counts counts;
std::vector<uint8_t> packet;

void usage(FILE *to) {
  fprintf(to,
          "usage: hubpcap [--follow] [--while-pid PID] TIMELINE|- OUT|-\n"
          "  Writes the timeline's UART, SDIO, bus and cloud packets as pcapng.\n"
          "  --follow         go on as the timeline grows (until a signal, the reader\n"
          "                   of OUT leaves, or PID ends)\n"
          "  --while-pid PID  with --follow: end once process PID has ended\n"
          "Exit status: 0 done, 1 a read or write failed, 2 a usage error.\n");
}

const char *text(const cJSON *o, const char *name) {
  const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, name);
  return cJSON_IsString(v) ? v->valuestring : nullptr;
}

// Raw lines: the simulators' bytes of the UART or the SDIO link.
bool rawPacket(const cJSON *o, capture::Wire *wire, Direction *dir) {
  const char *link = text(o, "link"), *d = text(o, "dir"), *hex = text(o, "hex");
  if (link == nullptr || d == nullptr || hex == nullptr) return false;
  if (strcmp(link, "uart") == 0) {
    *wire = capture::WIRE_UART;
  } else if (strcmp(link, "sdio") == 0) {
    *wire = capture::WIRE_SDIO;
  } else {
    return false;
  }
  *dir = strcmp(d, "in") == 0 ? capture::DIR_INBOUND : capture::DIR_OUTBOUND;
  return simhex::parseHex(hex, &packet);
}

// Broker lines: the topic, a zero byte, the payload (a text as the subscriber
// escaped it, padded to its length with the zeros it ended with; a record as hex).
bool brokerPacket(const cJSON *o, bool cloud, capture::Wire *wire, Direction *dir) {
  const char *topic = text(o, "topic");
  if (topic == nullptr) return false;
  packet.assign(topic, topic + strlen(topic));
  packet.push_back(0);
  *wire = cloud ? capture::WIRE_CLOUD : capture::WIRE_BUS;
  *dir = capture::DIR_UNKNOWN;
  if (cloud) {
    const size_t n = strlen(topic);
    if (n >= 3 && strcmp(topic + n - 3, "/up") == 0) *dir = capture::DIR_OUTBOUND;
    if (n >= 5 && strcmp(topic + n - 5, "/down") == 0) *dir = capture::DIR_INBOUND;
  }
  if (const char *hex = text(o, "hex")) {
    std::vector<uint8_t> bytes;
    if (!simhex::parseHex(hex, &bytes)) return false;
    packet.insert(packet.end(), bytes.begin(), bytes.end());
    return true;
  }
  const cJSON *message = cJSON_GetObjectItemCaseSensitive(o, "payload");
  const char *payload = text(message, "payload");
  const cJSON *len = cJSON_GetObjectItemCaseSensitive(message, "payloadlen");
  if (payload == nullptr) return false;
  const size_t start = packet.size();
  packet.insert(packet.end(), payload, payload + strlen(payload));
  if (cJSON_IsNumber(len) && len->valuedouble > 0 && len->valuedouble < 1e9) {
    const size_t want = start + static_cast<size_t>(len->valuedouble);
    if (packet.size() < want) packet.resize(want, 0);
  }
  return true;
}

// One timeline line; 0 when it is no packet or one written, -1 when the write failed.
int takeLine(const char *line) {
  cJSON *o = cJSON_Parse(line);
  if (o == nullptr) {
    if (*line != '\0') ++counts.skipped;
    return 0;
  }
  const cJSON *t = cJSON_GetObjectItemCaseSensitive(o, "t");
  const char *w = text(o, "wire");
  capture::Wire wire = capture::WIRE_UART;
  Direction dir = capture::DIR_UNKNOWN;
  bool ok = false;
  if (cJSON_IsNumber(t) && t->valuedouble > 0 && w != nullptr) {
    if (strcmp(w, "raw") == 0) ok = rawPacket(o, &wire, &dir);
    if (strcmp(w, "bus") == 0 || strcmp(w, "cloud") == 0) ok = brokerPacket(o, w[0] == 'c', &wire, &dir);
  }
  int r = 0;
  if (ok) {
    const uint64_t us = static_cast<uint64_t>(std::llround(t->valuedouble * 1e6));
    r = capture::pcapngPacket(&writer, wire, us, dir, packet.data(), packet.size());
    ++counts.packets[wire];
  }
  cJSON_Delete(o);
  return r;
}

// Takes the complete lines of pending; the last, unfinished one stays.
int takeLines(std::string *pending) {
  size_t from = 0;
  for (size_t nl; (nl = pending->find('\n', from)) != std::string::npos; from = nl + 1) {
    (*pending)[nl] = '\0';
    if (takeLine(pending->c_str() + from) != 0) return -1;
  }
  pending->erase(0, from);
  return 0;
}

// Reads what the input holds now: 1 at its end, 0 after some bytes, -1 on error.
int readSome(int fd, std::string *pending) {
  char buf[65536];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n < 0) return errno == EINTR ? 0 : -1;
  if (n == 0) return 1;
  pending->append(buf, static_cast<size_t>(n));
  return 0;
}

int pidfdOpen(long pid) { return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)); }

struct Follow {
  int inotify = -1, signals = -1, pid = -1;
};

// Waits for the timeline to grow. False when the capture should end: a signal,
// or the watched process has ended (what it wrote last is then read first).
bool waitForMore(const Follow &f, bool *lastRound) {
  pollfd fds[3] = {{f.inotify, POLLIN, 0}, {f.signals, POLLIN, 0}, {f.pid, POLLIN, 0}};
  int r = poll(fds, f.pid >= 0 ? 3 : 2, -1);
  if (r < 0) return errno == EINTR;
  if (fds[1].revents != 0) return false;
  if (f.pid >= 0 && fds[2].revents != 0) *lastRound = true;
  if (fds[0].revents != 0) {
    char ev[4096];
    ssize_t n = read(f.inotify, ev, sizeof ev);
    (void)n;
  }
  return true;
}

struct Options {
  bool follow = false;
  long whilePid = 0;
  const char *in = nullptr;
  const char *out = nullptr;
};

// 0 to go on, else the exit status (help given, or a usage error said).
int parseOptions(int argc, char **argv, Options *o) {
  std::vector<const char *> files;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--follow") == 0) {
      o->follow = true;
    } else if (strcmp(argv[i], "--while-pid") == 0 && i + 1 < argc) {
      char *end = nullptr;
      o->whilePid = strtol(argv[++i], &end, 10);
      if (*end != '\0' || o->whilePid <= 0) {
        fprintf(stderr, "hubpcap: --while-pid takes a process id\n");
        return 2;
      }
    } else if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
      usage(stdout);
      return -1;
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      fprintf(stderr, "hubpcap: unknown option %s (try -h)\n", argv[i]);
      return 2;
    } else {
      files.push_back(argv[i]);
    }
  }
  if (files.size() != 2) {
    usage(stderr);
    return 2;
  }
  o->in = files[0];
  o->out = files[1];
  if (o->follow && strcmp(o->in, "-") == 0) {
    fprintf(stderr, "hubpcap: --follow needs the timeline's file\n");
    return 2;
  }
  return 0;
}

// Signals, the timeline's growth and the watched process as descriptors to wait on.
bool followSetup(const Options &o, Follow *f) {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGHUP);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  f->signals = signalfd(-1, &mask, SFD_CLOEXEC);
  f->inotify = inotify_init1(IN_CLOEXEC);
  if (f->inotify < 0 || inotify_add_watch(f->inotify, o.in, IN_MODIFY) < 0 || f->signals < 0) {
    fprintf(stderr, "hubpcap: cannot watch %s: %s\n", o.in, strerror(errno));
    return false;
  }
  if (o.whilePid > 0) {
    f->pid = pidfdOpen(o.whilePid);
    if (f->pid < 0) {
      fprintf(stderr, "hubpcap: no process %ld to follow: %s\n", o.whilePid, strerror(errno));
      return false;
    }
  }
  return true;
}

// Reads and writes until the input's end (once) or the end of following:
// 0, or -1 after a failed read or write (errno kept).
int copyTimeline(int in, const Options &o, const Follow &f) {
  std::string pending;
  bool lastRound = false;
  for (;;) {
    const int r = readSome(in, &pending);
    if (r < 0) {
      fprintf(stderr, "hubpcap: reading %s: %s\n", o.in, strerror(errno));
      return -1;
    }
    if (takeLines(&pending) != 0) return -1;
    if (r == 0) continue;
    if (capture::pcapngFlush(&writer) != 0) return -1;
    if (!o.follow || lastRound || !waitForMore(f, &lastRound)) break;
  }
  // A last line without its line end still counts.
  if (!pending.empty() && takeLine(pending.c_str()) != 0) return -1;
  return capture::pcapngFlush(&writer);
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  const int bad = parseOptions(argc, argv, &o);
  if (bad != 0) return bad < 0 ? 0 : bad;
  const int in = strcmp(o.in, "-") == 0 ? 0 : open(o.in, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    fprintf(stderr, "hubpcap: cannot open %s: %s\n", o.in, strerror(errno));
    return 1;
  }
  Follow f;
  if (o.follow && !followSetup(o, &f)) return 1;
  // A reader that leaves is an end, not a crash: the write says EPIPE.
  signal(SIGPIPE, SIG_IGN);
  const int out = strcmp(o.out, "-") == 0 ? 1 : open(o.out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    fprintf(stderr, "hubpcap: cannot open %s: %s\n", o.out, strerror(errno));
    return 1;
  }
  int rc = 0;
  if (capture::pcapngStart(&writer, out, "hubpcap", capture::kHubWires.data(), capture::kHubWires.size()) != 0 ||
      capture::pcapngFlush(&writer) != 0 || copyTimeline(in, o, f) != 0) {
    rc = 1;
  }
  if (rc != 0 && errno == EPIPE) {
    fprintf(stderr, "hubpcap: the capture's reader has gone\n");
    rc = 0;
  } else if (rc != 0 && writer.failed) {
    fprintf(stderr, "hubpcap: writing %s: %s\n", o.out, strerror(errno));
  }
  fprintf(stderr, "hubpcap: %llu uart, %llu sdio, %llu bus, %llu cloud packets\n",
          static_cast<unsigned long long>(counts.packets[capture::WIRE_UART]),
          static_cast<unsigned long long>(counts.packets[capture::WIRE_SDIO]),
          static_cast<unsigned long long>(counts.packets[capture::WIRE_BUS]),
          static_cast<unsigned long long>(counts.packets[capture::WIRE_CLOUD]));
  // A line that is no JSON was written in pieces or cut: its packet is lost.
  if (counts.skipped > 0) {
    fprintf(stderr, "hubpcap: %llu lines that are no JSON skipped\n", static_cast<unsigned long long>(counts.skipped));
  }
  return rc;
}
