// Byte path between the simulated MCU and the pty, with seeded faults.
#include <errno.h>
#include <unistd.h>

#include <algorithm>

#include "mcusim.h"
#include "uart_cut.h"
#include "wire_log.h"

namespace mcusim {

namespace {

// Carries bytes both ways through two queues of time-stamped bytes, losing, changing or stalling
// some on the way in. lineSend fills outQ and lineFlush writes what is due; lineRead fills inQ and
// lineTake hands out what is due. The poll loop learns from lineNextDueMs when to come back. All
// state is file-wide, so a process has one line, and lineInit must run before any traffic.
struct Timed {
  uint8_t byte;
  int64_t due;
};

int fd = -1;
LineConfig config;
LineStats stats;
// One generator per direction, so the faults of one do not depend on how its traffic interleaves
// with the other's.
std::mt19937 rngIn, rngOut;
std::deque<Timed> outQ, inQ;
bool silent = false;
bool paused = false;

// The wire log (SIM_WIRE_LOG): each packet as it crossed, faults included. The
// hub's bytes are cut into packets before the faults touch them, so a damaged
// frame is still one packet; each byte taken waits here, as the MCU got it, until
// its packet is whole.
struct Crossed {
  uint8_t byte;
  bool kept;     // not lost on the line
  bool damaged;  // lost or altered
};
capture::UartCutter fromHubCut;
std::deque<Crossed> fromHub;
Bytes crossedOut;

void logFromHub(void *, const uint8_t *, size_t n) {
  crossedOut.clear();
  int damaged = 0;
  for (size_t i = 0; i < n && !fromHub.empty(); ++i) {
    const Crossed c = fromHub.front();
    fromHub.pop_front();
    if (c.kept) crossedOut.push_back(c.byte);
    damaged += c.damaged ? 1 : 0;
  }
  capture::wireLogPacket(false, crossedOut.data(), crossedOut.size(), damaged);
}

// Applies one direction's faults to a byte; false when the byte is lost.
bool applyFaults(const FaultRates &r, std::mt19937 &rng, uint8_t *b, int64_t *due, uint64_t *dropped,
                 uint64_t *corrupted, uint64_t *delayed) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  // A rate of 0 draws no random number, so switching one fault on shifts the draws of the others.
  if (r.drop > 0 && u(rng) < r.drop) {
    ++*dropped;
    return false;
  }
  if (r.corrupt > 0 && u(rng) < r.corrupt) {
    // The mask is never 0, so a byte picked for corruption really changes.
    std::uniform_int_distribution<int> bits(1, 255);
    *b = static_cast<uint8_t>(*b ^ bits(rng));
    ++*corrupted;
  }
  if (r.delay > 0 && u(rng) < r.delay) {
    *due += config.delayMs;
    ++*delayed;
  }
  return true;
}

// Keeps due times in ascending order: behind a byte due at 120, one due at 100 also waits until
// 120. The readers can therefore stop at the first byte not yet due.
void enqueue(std::deque<Timed> &q, uint8_t b, int64_t due) {
  // A stalled byte holds back everything behind it, as on a real line.
  if (!q.empty()) due = std::max(due, q.back().due);
  q.push_back({b, due});
}

}  // namespace

void lineInit(int lineDescriptor, const LineConfig &cfg) {
  fd = lineDescriptor;
  config = cfg;
  rngIn.seed(cfg.seed * 2654435761u + 1);
  rngOut.seed(cfg.seed * 2246822519u + 7);
  capture::wireLogOpenFromEnv("uart");
}

int lineFd() { return fd; }

void lineSend(const uint8_t *p, size_t n, bool raw, int delayMs) {
  if (silent) return;
  int64_t now = nowMs() + delayMs;
  const bool logging = capture::wireLogOn();
  int damaged = 0;
  if (logging) crossedOut.clear();
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = p[i];
    int64_t due = now;
    if (!raw && !applyFaults(config.out, rngOut, &b, &due, &stats.droppedOut, &stats.corruptedOut, &stats.delayedOut)) {
      ++damaged;
      continue;
    }
    if (logging) {
      crossedOut.push_back(b);
      damaged += b != p[i] ? 1 : 0;
    }
    enqueue(outQ, b, due);
  }
  if (logging) capture::wireLogPacket(true, crossedOut.data(), crossedOut.size(), damaged);
  lineFlush();
}

void lineFlush() {
  if (paused) return;
  int64_t now = nowMs();
  uint8_t buf[1024];
  while (!outQ.empty() && outQ.front().due <= now) {
    size_t n = 0;
    while (n < sizeof buf && n < outQ.size() && outQ[n].due <= now) {
      buf[n] = outQ[n].byte;
      ++n;
    }
    ssize_t w = write(fd, buf, n);
    if (w <= 0) return;  // the pty is full; poll for POLLOUT
    stats.bytesOut += static_cast<uint64_t>(w);
    // A short write removes only what was taken; the rest stays in order for the next round.
    outQ.erase(outQ.begin(), outQ.begin() + w);
  }
}

// Asks for POLLOUT only with due bytes in hand; a writable descriptor would otherwise wake poll at
// once.
bool lineWantsWrite() { return !paused && !outQ.empty() && outQ.front().due <= nowMs(); }

bool lineRead() {
  uint8_t buf[4096];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n == 0) return false;
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  int64_t now = nowMs();
  stats.bytesIn += static_cast<uint64_t>(n);
  const bool logging = capture::wireLogOn();
  for (ssize_t i = 0; i < n; ++i) {
    uint8_t b = buf[i];
    int64_t due = now;
    const bool kept = applyFaults(config.in, rngIn, &b, &due, &stats.droppedIn, &stats.corruptedIn, &stats.delayedIn);
    if (logging) fromHub.push_back({b, kept, !kept || b != buf[i]});
    if (kept) enqueue(inQ, b, due);
  }
  if (logging) capture::uartCutFeed(&fromHubCut, buf, static_cast<size_t>(n), logFromHub, nullptr);
  return true;
}

size_t lineTake(uint8_t *buf, size_t size) {
  int64_t now = nowMs();
  size_t n = 0;
  while (n < size && !inQ.empty() && inQ.front().due <= now) {
    buf[n++] = inQ.front().byte;
    inQ.pop_front();
  }
  return n;
}

int lineNextDueMs() {
  int64_t now = nowMs();
  int64_t due = -1;
  if (!outQ.empty()) due = outQ.front().due;
  if (!inQ.empty() && (due < 0 || inQ.front().due < due)) due = inQ.front().due;
  if (due < 0) return -1;
  return due <= now ? 0 : static_cast<int>(due - now);
}

void lineSetSilent(bool on) {
  silent = on;
  if (on) outQ.clear();
}

bool lineSilent() { return silent; }

void lineSetNoise(double fraction) { config.in.corrupt = config.out.corrupt = fraction; }

void linePause(bool on) {
  paused = on;
  if (on) {
    outQ.clear();
    inQ.clear();
  }
}

bool linePaused() { return paused; }

const LineStats &lineStats() { return stats; }

}  // namespace mcusim
