// uplinkd_bench: figures of uplinkd end to end, each printed beside an anchor
// measured in the same run, and as a ratio.
//
//  1. Command round trip through the daemon to mcusim over a pty: p50/p99 with
//     one client, commands per second with three. Anchor: the same simulator
//     spoken to directly over the same kind of pty, without the daemon.
//     Bursts: one client sends ten commands at once and waits for all ten
//     answers, against a simulator that acknowledges every third frame with one
//     number (as a late MCU does); commands per second, same anchor.
//  2. XMODEM transfer of a 256 KiB image through the daemon to lrzsz's rx.
//     Anchor: lrzsz's sx to the same receiver over the same path.
//  3. CPU time of an idle daemon with the link up (a probe every 200 ms).
//     Anchor: the simulator that answers those probes.
//  4. Peak resident memory of the daemon with twelve clients (anchor: a sleep
//     process), and the stripped size of the native and armel release binaries.
//
// Run from a release build: build/<b>/bin/uplinkd_bench [-i idle-seconds]
// [-n commands] [-q] [-s: also the daemon's system calls per round trip under
// strace -c]. Timing belongs here, not in the test suite.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "link_frames.h"
#include "testsupport.h"

namespace {

using hubtest::Bytes;
using Clock = std::chrono::steady_clock;
// Limit in milliseconds for one single wait, not for a whole measurement: a loop that keeps
// receiving messages starts it afresh each time. The XMODEM waits have longer limits of their own.
constexpr int kWaitMs = 15000;

double usSince(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

using hubtest::controlFrame;
using hubtest::dataFrame;

// Owns one simulator and daemon pair with its scratch directory, so an early return from a
// measurement still stops both. The daemon is stopped before the simulator it talks to. The
// directory is declared first and therefore destroyed last, after both processes have been
// stopped.
struct Peers {
  hubtest::TempDir dir;
  std::unique_ptr<hubtest::Process> sim, daemon;
  std::string pty, sock;
  ~Peers() {
    if (daemon) hubtest::stopProcess(*daemon);
    if (sim) hubtest::stopProcess(*sim);
  }
};

// Learns the pty's name from the simulator's own output. The second wait, for a line end after the
// marker, is needed because the output may arrive in pieces and the name could otherwise be cut
// short.
bool startSim(Peers &p, std::vector<std::string> args = {}) {
  std::vector<std::string> argv{hubtest::programPath("mcusim"), "-q"};
  argv.insert(argv.end(), args.begin(), args.end());
  p.sim = hubtest::spawnProcess(argv);
  if (!p.sim || !hubtest::waitOutput(*p.sim, "mcusim: pty ", kWaitMs)) return false;
  size_t at = hubtest::findOutput(*p.sim, "mcusim: pty ");
  if (!hubtest::waitOutput(*p.sim, "\n", kWaitMs, at)) return false;
  std::string out = hubtest::outputOf(*p.sim);
  // Ends the name at CR as well as LF, since a CR left in the path would make the later open fail.
  p.pty = out.substr(at, out.find_first_of("\r\n", at) - at);
  return true;
}

// traceTo: run the daemon under strace -c, its summary written there at the end.
bool startDaemon(Peers &p, const std::string &traceTo = "") {
  p.sock = p.dir.file("uplinkd");
  hubtest::SpawnOptions opt;
  opt.preloadPty = true;
  std::vector<std::string> argv{hubtest::programPath("uplinkd"), "-P", p.sock, "-D", p.pty};
  if (!traceTo.empty()) argv.insert(argv.begin(), {"/usr/bin/strace", "-f", "-c", "-o", traceTo});
  p.daemon = hubtest::spawnProcess(argv, opt);
  return p.daemon && hubtest::waitForSocket(p.sock, kWaitMs);
}

// Passes over two-byte messages starting with 0x00, the form in which connectAlive reads the link
// state, as they may arrive between answers and must not be counted as one.
bool recvReply(int fd, Bytes *m) {
  for (;;) {
    if (!hubtest::recvMessage(fd, m, kWaitMs)) return false;
    if (!(m->size() == 2 && (*m)[0] == 0x00)) return true;
  }
}

// Asks for the link state and reads until the daemon reports 1, so no measurement includes the
// time the link takes to come up. Other messages read meanwhile are dropped. The caller owns the
// returned descriptor; -1 means no connection or no live link.
int connectAlive(Peers &p) {
  int fd = hubtest::connectUnixRetry(p.sock, kWaitMs);
  if (fd < 0) return -1;
  Bytes m;
  hubtest::sendMessage(fd, {0x00});
  while (hubtest::recvMessage(fd, &m, kWaitMs))
    if (m.size() == 2 && m[0] == 0x00 && m[1] == 1) return fd;
  close(fd);
  return -1;
}

// Sorts its own copy, so callers keep their order. The index is rounded down without
// interpolation: 3000 values at 0.99 give 0.99 * 2999 = 2969.01, so element 2969; three values at
// 0.5 give element 1, the median.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1));
  return v[i];
}

// ---- 1. round trip ----

struct RoundTrip {
  double p50 = 0, p99 = 0, perSecond = 0;
  double daemonCpuUs = 0, simCpuUs = 0;  // per command
  std::string trace;                     // strace -c summary, when traced
  bool ok = false;
};

RoundTrip daemonRoundTrip(int commands, int clients, bool traced = false) {
  RoundTrip rt;
  Peers p;
  if (traced) rt.trace = p.dir.file("strace.txt");
  if (!startSim(p, {}) || !startDaemon(p, rt.trace)) return rt;
  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) {
    fds.push_back(connectAlive(p));
    if (fds.back() < 0) return rt;
  }
  std::vector<double> lat;
  std::vector<Clock::time_point> sentAt(fds.size());
  std::vector<int> left(fds.size(), commands / clients);
  auto fire = [&](size_t i) {
    sentAt[i] = Clock::now();
    hubtest::sendMessage(fds[i], {0x21, static_cast<uint8_t>(i), static_cast<uint8_t>(left[i])});
  };
  const double d0 = hubtest::cpuSeconds(p.daemon->pid), s0 = hubtest::cpuSeconds(p.sim->pid);
  auto start = Clock::now();
  for (size_t i = 0; i < fds.size(); ++i) fire(i);
  int running = clients;
  while (running > 0) {
    std::vector<pollfd> pf;
    for (int fd : fds) pf.push_back({fd, POLLIN, 0});
    if (poll(pf.data(), pf.size(), kWaitMs) <= 0) return rt;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(pf[i].revents & POLLIN)) continue;
      Bytes m;
      if (!hubtest::recvMessage(fds[i], &m, 0) || (m.size() == 2 && m[0] == 0x00)) continue;
      lat.push_back(usSince(sentAt[i]));
      if (--left[i] > 0)
        fire(i);
      else
        --running;
    }
  }
  double secs = usSince(start) / 1e6;
  const double n = static_cast<double>(lat.size());
  rt.daemonCpuUs = (hubtest::cpuSeconds(p.daemon->pid) - d0) * 1e6 / n;
  rt.simCpuUs = (hubtest::cpuSeconds(p.sim->pid) - s0) * 1e6 / n;
  for (int fd : fds) close(fd);
  if (traced) {  // strace writes its summary when the daemon ends
    hubtest::stopProcess(*p.daemon);
    p.daemon.reset();
    std::ifstream in(rt.trace);
    rt.trace.assign(std::istreambuf_iterator<char>(in), {});
  }
  rt.p50 = percentile(lat, 0.5);
  rt.p99 = percentile(lat, 0.99);
  rt.perSecond = static_cast<double>(lat.size()) / secs;
  rt.ok = true;
  return rt;
}

// Bursts of ten commands from one client: all sent, then all answers read.
double daemonBursts(int bursts) {
  constexpr int kBurst = 10;
  Peers p;
  if (!startSim(p, {"--ack-every", "3"}) || !startDaemon(p)) return -1;
  int fd = connectAlive(p);
  if (fd < 0) return -1;
  auto start = Clock::now();
  for (int b = 0; b < bursts; ++b) {
    // Sending does not wait for answers, so the daemon can have several commands of this client in
    // hand, unlike in the round trip above. The burst number wraps after 256 bursts.
    for (int i = 0; i < kBurst; ++i) hubtest::sendMessage(fd, {0x21, static_cast<uint8_t>(b), static_cast<uint8_t>(i)});
    for (int got = 0; got < kBurst; ++got) {
      Bytes m;
      if (!recvReply(fd, &m)) return -1;
    }
  }
  double secs = usSince(start) / 1e6;
  close(fd);
  return bursts * kBurst / secs;
}

// Keeps bytes read but not yet used in acc between calls, because one read may end inside a frame
// or bring several. Closing fd is left to the user of the struct.
struct RawLine {
  int fd = -1;
  Bytes acc;
  bool readFrame(Bytes *f) {
    for (;;) {
      while (!acc.empty() && acc[0] != 0xAA) acc.erase(acc.begin());
      // Four bytes are the shortest frame, and the length can be worked out from the second and
      // third of them.
      if (acc.size() >= 4) {
        int k = acc[1] >> 4;
        // Kinds 8, 9 and 0xA are control frames of fixed length. Any other frame is six bytes
        // longer than its length byte says: a value of 2 makes 8 bytes.
        size_t len = (k == 8 || k == 9 || k == 0xA) ? 4 : acc[2] + 6u;
        if (acc.size() >= len) {
          f->assign(acc.begin(), acc.begin() + static_cast<long>(len));
          acc.erase(acc.begin(), acc.begin() + static_cast<long>(len));
          return true;
        }
      }
      uint8_t buf[512];
      ssize_t n = hubtest::readFor(fd, buf, sizeof buf, kWaitMs);
      if (n <= 0) return false;
      acc.insert(acc.end(), buf, buf + n);
    }
  }
  bool write(const Bytes &b) { return ::write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size()); }
};

// The bench itself as the hub: the same frames, acknowledgements and one
// command at a time, straight over the pty.
RoundTrip rawRoundTrip(int commands) {
  RoundTrip rt;
  Peers p;
  if (!startSim(p, {})) return rt;
  RawLine line;
  // O_NOCTTY keeps the pty from becoming the bench's controlling terminal.
  line.fd = open(p.pty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (line.fd < 0) return rt;
  termios t;
  tcgetattr(line.fd, &t);
  // Without raw mode the terminal layer would echo, translate or hold back bytes of the binary
  // frames.
  cfmakeraw(&t);
  tcsetattr(line.fd, TCSANOW, &t);
  tcflush(line.fd, TCIOFLUSH);
  int rxNext = 0;
  Bytes f;
  line.write(dataFrame(0, 0, 0x00, {0x01}));
  for (;;) {  // the sync acknowledgement, then the MCU's version report
    if (!line.readFrame(&f)) return rt;
    // Data frames arriving after this are read and acknowledged in the command loop, which goes on
    // waiting unless their type is 0x21.
    if ((f[1] >> 4) == 9) break;
  }
  std::vector<double> lat;
  auto start = Clock::now();
  for (int i = 0; i < commands; ++i) {
    auto t0 = Clock::now();
    line.write(dataFrame(1, i, 0x21, {0x01, static_cast<uint8_t>(i)}));
    bool got = false;
    while (!got) {
      if (!line.readFrame(&f)) return rt;
      int k = f[1] >> 4;
      if (k == 8 || k == 9 || k == 0xA) continue;
      // Sequence numbers are four bits wide: when rxNext is 16, a frame numbered 0 matches. A
      // repeated frame does not advance it, so the acknowledgement below names the same next frame
      // again.
      if ((f[1] & 0x0F) == (rxNext & 0x0F)) ++rxNext;
      line.write(controlFrame(8, rxNext));
      got = f[3] == 0x21;
    }
    lat.push_back(usSince(t0));
  }
  rt.perSecond = static_cast<double>(commands) / (usSince(start) / 1e6);
  close(line.fd);
  rt.p50 = percentile(lat, 0.5);
  rt.p99 = percentile(lat, 0.99);
  rt.ok = true;
  return rt;
}

// Calls per round trip from an strace -c summary: all, and the named ones.
struct SyscallCounts {
  double total = 0;
  std::vector<std::pair<std::string, double>> each;
};

SyscallCounts perRoundTrip(const std::string &summary, int commands) {
  SyscallCounts c;
  std::istringstream lines(summary);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.size() < 5 || w[0].find('.') == std::string::npos) continue;  // headers and rules
    const double calls = atof(w[3].c_str()) / commands;
    if (w.back() == "total")
      c.total = calls;
    else if (calls >= 0.05)
      c.each.emplace_back(w.back(), calls);
  }
  return c;
}

// ---- 2. XMODEM ----

bool writeFile(const std::string &path, const Bytes &b) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
  // The file is closed even after a short write, and the result of closing counts because buffered
  // data may fail only then.
  return fclose(f) == 0 && ok;
}

// A file that cannot be opened gives no bytes, which the callers' comparison reports as different.
Bytes readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// With exec, rx takes the shell's place, so the exit the simulator sees is that of rx itself.
std::string receiverCmd(const std::string &dir) { return "cd '" + dir + "' && exec rx -c -b -y -q rx.bin"; }

// Seconds from the first block to the receiver's exit, as the relay sees them;
// -1 when the receiver does not finish or exits with a failure.
double timeTransfer(hubtest::Process &sim) {
  if (!hubtest::waitOutput(sim, "boot: transfer relayed", 60000)) return -1;
  auto t0 = Clock::now();
  if (!hubtest::waitOutput(sim, "boot: receiver exited", 120000)) return -1;
  double s = usSince(t0) / 1e6;
  return hubtest::findOutput(sim, "boot: receiver exited, status 0") == std::string::npos ? -1 : s;
}

double daemonTransfer(const Bytes &image, bool *same) {
  Peers p;
  std::string img = p.dir.file("image.bin");
  if (!writeFile(img, image) || !startSim(p, {"-x", receiverCmd(p.dir.path)}) || !startDaemon(p)) return -1;
  int c = connectAlive(p);
  if (c < 0) return -1;
  // Only the path travels in the request, closed by a zero byte, so the image must be on disk
  // before this is sent.
  Bytes req{0x03, 0x00, 0x01};
  req.insert(req.end(), img.begin(), img.end());
  req.push_back(0);
  hubtest::sendMessage(c, req);
  double s = timeTransfer(*p.sim);
  // XMODEM carries whole blocks, so a short tail would arrive filled up to 128 bytes. The 256 KiB
  // image is exactly 2048 such blocks and gets no filling.
  Bytes padded = image;
  while (padded.size() % 128) padded.push_back(0xFF);
  *same = readFile(p.dir.file("rx.bin")) == padded;
  close(c);
  return s;
}

double sxTransfer(const Bytes &image, bool *same) {
  Peers p;
  std::string img = p.dir.file("image.bin");
  if (!writeFile(img, image) || !startSim(p, {"-b", "-x", receiverCmd(p.dir.path)})) return -1;
  int line = open(p.pty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (line < 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(line, 0);
    dup2(line, 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execlp("sx", "sx", "-q", img.c_str(), static_cast<char *>(nullptr));
    // Reached only if sx could not be started. _exit keeps the child from running the parent's
    // exit handlers.
    _exit(127);
  }
  // The line now stays open only in the child, as its standard input and output, over which sx
  // speaks the protocol.
  close(line);
  double s = timeTransfer(*p.sim);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  *same = readFile(p.dir.file("rx.bin")) == image;  // 256 KiB: no padding
  return s;
}

// ---- 3. and 4. ----

long statusKb(pid_t pid, const char *key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(strlen(key)));
  return -1;
}

long fileSize(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

}  // namespace

int main(int argc, char **argv) {
  int idleSeconds = 30, commands = 3000;
  bool quick = false, countCalls = false;
  int opt;
  while ((opt = getopt(argc, argv, "i:n:qsh")) != -1) {
    if (opt == 'i')
      idleSeconds = atoi(optarg);
    else if (opt == 'n')
      commands = atoi(optarg);
    else if (opt == 'q')
      quick = true;
    else if (opt == 's')
      countCalls = true;
    else {
      printf("usage: %s [-i idle-seconds] [-n commands] [-q: round trips and bursts only] [-s: count system calls]\n",
             argv[0]);
      return opt == 'h' ? 0 : 2;
    }
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);

  RoundTrip raw = rawRoundTrip(commands);
  RoundTrip one = daemonRoundTrip(commands, 1);
  RoundTrip three = daemonRoundTrip(commands, 3);
  if (!raw.ok || !one.ok || !three.ok) {
    printf("round trip: could not run (raw %d, one client %d, three clients %d)\n", raw.ok, one.ok, three.ok);
  } else {
    printf(
        "round trip, one client:   daemon p50 %.0f us p99 %.0f us | raw pty p50 %.0f us p99 %.0f us | ratio p50 %.2f "
        "p99 %.2f\n",
        one.p50, one.p99, raw.p50, raw.p99, one.p50 / raw.p50, one.p99 / raw.p99);
    printf("latency added by the daemon, p50: %.0f us | the raw pty round trip it adds to %.0f us | ratio %.2f\n",
           one.p50 - raw.p50, raw.p50, (one.p50 - raw.p50) / raw.p50);
    printf("CPU per round trip, one client: daemon %.1f us | the simulator answering it %.1f us | ratio %.2f\n",
           one.daemonCpuUs, one.simCpuUs, one.simCpuUs > 0 ? one.daemonCpuUs / one.simCpuUs : 0.0);
    printf(
        "throughput, three clients: daemon %.0f commands/s (p50 %.0f us p99 %.0f us) | raw pty one at a time %.0f/s | "
        "ratio %.2f\n",
        three.perSecond, three.p50, three.p99, raw.perSecond, three.perSecond / raw.perSecond);
  }

  if (countCalls) {
    RoundTrip traced = daemonRoundTrip(commands, 1, true);
    SyscallCounts c = perRoundTrip(traced.trace, commands);
    if (!traced.ok || c.total <= 0) {
      printf("system calls per round trip: could not run (is strace installed?)\n");
    } else {
      printf("system calls per round trip, one client, strace -c (start-up included): daemon %.1f (goal <= 12)",
             c.total);
      for (const auto &[name, n] : c.each) printf(", %s %.2f", name.c_str(), n);
      printf("\n");
    }
  }

  double burst = daemonBursts(commands / 10 < 50 ? 50 : commands / 30);
  if (burst < 0 || !raw.ok)
    printf("bursts of ten, one client: could not run\n");
  else
    printf(
        "bursts of ten, one client, MCU acknowledging every third frame: daemon %.0f commands/s | raw pty one at a "
        "time %.0f/s | ratio %.2f\n",
        burst, raw.perSecond, burst / raw.perSecond);

  Bytes image(256 * 1024);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  if (quick) return 0;
  // Three transfers each, taken in turn; the medians are compared. A transfer
  // that fails (receiver timeout or error, file different) is no figure: the
  // line reports the failures instead.
  int failD = 0, failS = 0;
  std::vector<double> ds, ss;
  for (int i = 0; i < 3; ++i) {
    bool a = false, b = false;
    double d = daemonTransfer(image, &a), s = sxTransfer(image, &b);
    if (d < 0 || !a)
      ++failD;
    else
      ds.push_back(d);
    if (s < 0 || !b)
      ++failS;
    else
      ss.push_back(s);
  }
  if (failD > 0 || failS > 0) {
    printf("xmodem 256 KiB to rx: FAILED: %d of 3 daemon transfers, %d of 3 lrzsz sx transfers\n", failD, failS);
  } else {
    double d = percentile(ds, 0.5), s = percentile(ss, 0.5);
    printf(
        "xmodem 256 KiB to rx, median of 3, all files equal: daemon %.2f s (%.0f KiB/s) | lrzsz sx %.2f s (%.0f "
        "KiB/s) | ratio %.2f (goal <= 1)\n",
        d, 256 / d, s, 256 / s, d / s);
  }

  {
    Peers p;
    if (startSim(p, {}) && startDaemon(p)) {
      int c = connectAlive(p);
      double d0 = hubtest::cpuSeconds(p.daemon->pid), s0 = hubtest::cpuSeconds(p.sim->pid);
      auto t0 = Clock::now();
      sleep(static_cast<unsigned>(idleSeconds));
      double wall = usSince(t0) / 1e6;
      double dc = hubtest::cpuSeconds(p.daemon->pid) - d0, sc = hubtest::cpuSeconds(p.sim->pid) - s0;
      printf(
          "idle CPU over %.0f s with the link up: daemon %.3f%% of one core (%.1f ms; goal < 0.2%%) | simulator %.3f%% "
          "| ratio %.2f\n",
          wall, 100 * dc / wall, dc * 1000, 100 * sc / wall, sc > 0 ? dc / sc : 0.0);
      if (c >= 0) close(c);
    } else {
      printf("idle CPU: could not run\n");
    }
  }

  {
    Peers p;
    if (startSim(p, {}) && startDaemon(p)) {
      std::vector<int> fds;
      for (int i = 0; i < 12; ++i) fds.push_back(connectAlive(p));
      for (int round = 0; round < 20; ++round)
        for (int fd : fds) {
          Bytes cmd(200, static_cast<uint8_t>(round));
          cmd[0] = 0x21;
          hubtest::sendMessage(fd, cmd);
          Bytes m;
          recvReply(fd, &m);
        }
      long hwm = statusKb(p.daemon->pid, "VmHWM:");
      auto sleeper = hubtest::spawnProcess({"/bin/sleep", "5"});
      usleep(200000);
      long anchor = sleeper ? statusKb(sleeper->pid, "VmHWM:") : -1;
      printf("peak resident memory with 12 clients: daemon %ld KiB | /bin/sleep %ld KiB | ratio %.2f\n", hwm, anchor,
             anchor > 0 ? static_cast<double>(hwm) / static_cast<double>(anchor) : 0.0);
      for (int fd : fds) close(fd);
    }
  }

  long native = fileSize(hubtest::programPath("uplinkd"));
  std::string armelPath;
  for (const char *dir : {"/build/armel-release/bin/uplinkd", "/build/mcusim-armel-rel/bin/uplinkd"}) {
    std::string candidate = std::string(HUB_SOURCE_DIR) + dir;
    if (fileSize(candidate) > 0) {
      armelPath = candidate;
      break;
    }
  }
  if (armelPath.empty())
    printf("stripped size: native release uplinkd %ld bytes; armel release build not available\n", native);
  else
    printf("stripped size: armel release uplinkd %ld bytes (%s) | native release %ld bytes | ratio %.2f\n",
           fileSize(armelPath), armelPath.c_str(), native,
           static_cast<double>(fileSize(armelPath)) / static_cast<double>(native));
  return failD > 0 || failS > 0 ? 1 : 0;
}
