/*
 * Puts uplinkd under test by giving it a serial path from either mcusim or a pty pair, then
 * talking to it from both ends. A rig is filled in order: startSim or openMcuPty sets serialPath,
 * startDaemon reads it and sets sock and tcpPort, and connectClient uses those two. The message
 * helpers need just a client descriptor, while the frame helpers read and write the pty master and
 * so need openMcuPty first. Trouble comes back as false or -1, leaving the test to assert on it.
 */
#include "linkrig.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include <gtest/gtest.h>

namespace linkrig {

namespace {
void printTail(const char *who, hubtest::Process &p) {
  std::string out = hubtest::outputOf(p);
  if (out.size() > 4000) out = out.substr(out.size() - 4000);
  std::fprintf(stderr, "---- last output of %s ----\n%s\n", who, out.c_str());
}
}  // namespace

// The daemon stops before the simulator, so the far end of its serial line is still there while it
// shuts down. Output is printed after both have stopped, which lets it include their last lines.
Rig::~Rig() {
  if (daemon) hubtest::stopProcess(*daemon);
  if (sim) hubtest::stopProcess(*sim);
  if (::testing::Test::HasFailure()) {
    if (daemon) printTail("uplinkd", *daemon);
    if (sim) printTail("mcusim", *sim);
  }
}

bool startSim(Rig &r, const std::vector<std::string> &args) {
  std::vector<std::string> argv{hubtest::programPath("mcusim"), "-c", "-L", r.dir.file("pty")};
  argv.insert(argv.end(), args.begin(), args.end());
  hubtest::SpawnOptions opt;
  opt.stdinPipe = true;
  r.sim = hubtest::spawnProcess(argv, opt);
  if (!r.sim || !hubtest::waitOutput(*r.sim, "mcusim: pty ", kWaitMs)) return false;
  // The marker can arrive before the path behind it, so wait for the line end too, searching from
  // just past the marker. In "mcusim: pty /dev/pts/5" that position is 12, where the path starts.
  if (!hubtest::waitOutput(*r.sim, "\n", kWaitMs, hubtest::findOutput(*r.sim, "mcusim: pty "))) return false;
  std::string out = hubtest::outputOf(*r.sim);
  size_t at = hubtest::findOutput(*r.sim, "mcusim: pty ");
  size_t end = out.find_first_of("\r\n", at);
  r.serialPath = out.substr(at, end - at);
  return !r.serialPath.empty();
}

bool openMcuPty(Rig &r) {
  r.pty = hubtest::openPtyPair();
  if (!r.pty) return false;
  r.serialPath = r.pty->slavePath;
  return true;
}

bool startDaemon(Rig &r, const std::vector<std::string> &extra, const std::vector<std::string> &env) {
  r.sock = r.dir.file("uplinkd");
  r.tcpPort = hubtest::freeTcpPort();
  std::vector<std::string> argv{hubtest::programPath("uplinkd"),          "-P", r.sock,      "-A",
                                "127.0.0.1:" + std::to_string(r.tcpPort), "-D", r.serialPath};
  argv.insert(argv.end(), extra.begin(), extra.end());
  hubtest::SpawnOptions opt;
  opt.preloadPty = true;
  opt.env = env;
  r.daemon = hubtest::spawnProcess(argv, opt);
  return r.daemon && hubtest::waitForSocket(r.sock, kWaitMs);
}

bool simControl(Rig &r, const std::string &line) { return r.sim && hubtest::writeInput(*r.sim, line + "\n"); }

bool daemonHealthy(Rig &r) { return r.daemon && hubtest::isRunning(*r.daemon) && hubtest::sanitizerClean(*r.daemon); }

int connectClient(Rig &r, bool tcp) {
  if (!tcp) return hubtest::connectUnixRetry(r.sock, kWaitMs);
  for (int i = 0; i < 400; ++i) {  // the TCP socket listens a moment after the UNIX one
    int fd = hubtest::connectTcp(r.tcpPort);
    if (fd >= 0) return fd;
    // With 400 tries this sleeps for about 2 s in total before giving up, not for kWaitMs.
    usleep(5000);
  }
  return -1;
}

bool sendMsg(int fd, const Bytes &m) { return hubtest::sendMessage(fd, m); }

// The timeout counts for each receive, so a skipped status message starts it afresh. Only a
// message of exactly two bytes is skipped; over TCP, one glued to other data is handed to the
// caller.
bool recvMsg(int fd, Bytes *m, int timeoutMs, bool skipAlive) {
  for (;;) {
    if (!hubtest::recvMessage(fd, m, timeoutMs)) return false;
    if (!(skipAlive && m->size() == 2 && (*m)[0] == 0x00)) return true;
  }
}

// Other messages read on the way are dropped, so a reply still expected by the caller must be
// fetched before this call.
bool waitAliveValue(int fd, int value, int timeoutMs) {
  Bytes m;
  while (recvMsg(fd, &m, timeoutMs))
    if (m.size() == 2 && m[0] == 0x00 && m[1] == value) return true;
  return false;
}

bool waitAlive(int fd, int timeoutMs) {
  // The answer to the query, or the broadcast when the link comes up later.
  return sendMsg(fd, {0x00}) && waitAliveValue(fd, 1, timeoutMs);
}

int askClientId(int fd) {
  Bytes m;
  if (!sendMsg(fd, {0x01})) return -1;
  // Over TCP the answer may arrive glued to a liveness broadcast (00 v); the
  // daemon's own messages are two bytes each, so walk them in pairs.
  while (recvMsg(fd, &m, kWaitMs)) {
    if (m.size() % 2 != 0) continue;
    // For 00 01 01 03 the first pair is passed over and the second returns id 3. A pair starting
    // with anything else ends the walk, and the next message is read.
    for (size_t i = 0; i < m.size(); i += 2) {
      if (m[i] == 0x01) return m[i + 1];
      if (m[i] != 0x00) break;
    }
  }
  return -1;
}

bool waitClosed(int fd, int timeoutMs) {
  uint8_t b[512];
  for (;;) {
    ssize_t n = hubtest::readFor(fd, b, sizeof b, timeoutMs);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

// Bytes ahead of an 0xAA are discarded, and bytes behind the cut frame stay in mcuAcc for the next
// call.
bool readFrame(Rig &r, Bytes *f, int timeoutMs) {
  Bytes &a = r.mcuAcc;
  for (;;) {
    while (!a.empty() && a[0] != 0xAA) a.erase(a.begin());
    if (a.size() >= 4) {
      int kind = a[1] >> 4;
      // The upper half of the second byte is the kind. Control frames have 4 bytes; others have
      // the third byte plus 6, so AA 00 01 ... is 7 bytes long.
      size_t len = (kind == kAck || kind == kSync || kind == kProbe) ? 4 : a[2] + 6u;
      if (a.size() >= len) {
        f->assign(a.begin(), a.begin() + static_cast<long>(len));
        a.erase(a.begin(), a.begin() + static_cast<long>(len));
        return true;
      }
    }
    uint8_t buf[512];
    ssize_t n = hubtest::readFor(r.pty->master, buf, sizeof buf, timeoutMs);
    if (n <= 0) return false;
    a.insert(a.end(), buf, buf + n);
  }
}

bool readFrameNoProbe(Rig &r, Bytes *f, int timeoutMs) {
  while (readFrame(r, f, timeoutMs))
    if (((*f)[1] >> 4) != kProbe) return true;
  return false;
}

bool mcuWrite(Rig &r, const Bytes &b) {
  return write(r.pty->master, b.data(), b.size()) == static_cast<ssize_t>(b.size());
}

bool mcuSync(Rig &r) {
  Bytes f;
  if (!readFrame(r, &f)) return false;  // the hello
  if (!mcuWrite(r, controlFrame(kSync, 0))) return false;
  // Frames other than this exact probe, such as a repeated hello, are consumed and lost.
  while (readFrame(r, &f))
    if (f == controlFrame(kProbe, 0)) return true;
  return false;
}

// The standard fixes the output of mt19937, so a seed gives the same bytes on each platform.
Bytes pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto &x : b) x = static_cast<uint8_t>(rng());
  return b;
}

bool writeFile(const std::string &path, const Bytes &b) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = b.empty() || fwrite(b.data(), 1, b.size(), f) == b.size();
  // Close first, whatever fwrite returned: the file is released on failure too, and buffered bytes
  // may fail only when flushed here.
  return fclose(f) == 0 && ok;
}

bool readFile(const std::string &path, Bytes *b) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  b->clear();
  uint8_t buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) b->insert(b->end(), buf, buf + n);
  fclose(f);
  return true;
}

}  // namespace linkrig
