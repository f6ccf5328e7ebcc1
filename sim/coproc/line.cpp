// The pty that stands for the SDIO device, and the frames on it.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <map>

#include "coprocsim.h"
#include "wire_log.h"

namespace coprocsim {

namespace {

// Bytes held for a hub that does not read (its link down): beyond this a frame is
// dropped, as a co-processor with full buffers would.
constexpr size_t OUT_PENDING_MAX = 4u << 20;

int masterFd = -1;
int slaveFd = -1;
std::string linkFile;
bool silent = false;

Bytes out;  // bytes for the hub, from outPos on
size_t outPos = 0;
Bytes in;  // bytes from the hub not yet cut into frames
// Frames held back (late answers), by due time; equal times keep their order.
std::multimap<int64_t, Bytes> later;

// The link file names the slave for the bring-up scripts; it is replaced in one
// step so a script never reads half a path.
bool writeLinkFile(const std::string &slavePath) {
  std::string tmp = linkFile + ".part";
  FILE *f = fopen(tmp.c_str(), "w");
  if (f == nullptr) {
    logEvent("cannot write %s: %s", tmp.c_str(), strerror(errno));
    return false;
  }
  const bool written = fprintf(f, "%s\n", slavePath.c_str()) > 0;
  if (fclose(f) != 0 || !written) {
    logEvent("cannot write %s: %s", tmp.c_str(), strerror(errno));
    unlink(tmp.c_str());
    return false;
  }
  if (rename(tmp.c_str(), linkFile.c_str()) != 0) {
    logEvent("cannot write %s: %s", linkFile.c_str(), strerror(errno));
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool outFull(size_t n) { return out.size() - outPos + n > OUT_PENDING_MAX; }

// Each piece queued is one packet of the wire log (SIM_WIRE_LOG): a frame, a
// run of garbage, raw bytes; damaged counts the bytes a fault altered.
void queueBytes(const uint8_t *p, size_t n, int damaged = 0) {
  capture::wireLogPacket(true, p, n, damaged);
  if (outPos > 0 && outPos == out.size()) {
    out.clear();
    outPos = 0;
  }
  out.insert(out.end(), p, p + n);
}

// Stray bytes before a frame: 1 to 16 of them, without the start byte unless asked.
void queueGarbage() {
  std::uniform_int_distribution<int> count(1, 16), byte(0, 255);
  uint8_t g[16];
  int n = count(rng());
  for (int i = 0; i < n; ++i) {
    int b = byte(rng());
    if (!faults.garbageStarts && b == 0xA5) {
      b = 0x5A;
    }
    g[i] = static_cast<uint8_t>(b);
  }
  queueBytes(g, static_cast<size_t>(n), n);
  ++stats.garbage;
  logEvent("garbage %d bytes: %s", n, hexOf(g, static_cast<size_t>(n)).c_str());
}

// Alters one byte so the sum no longer holds. The checksum and the payload keep
// the framing (the hub reads the frame whole and drops it); the header's other
// bytes may send the hub's reader hunting for the next start byte.
void corrupt(Bytes &frame, bool header) {
  std::uniform_int_distribution<int> flip(1, 255);
  size_t at;
  if (header) {
    static constexpr uint8_t HEADER_BYTES[] = {0, 1, 3, 4, 6, 7, 8, 9};
    std::uniform_int_distribution<size_t> pick(0, sizeof HEADER_BYTES - 1);
    at = HEADER_BYTES[pick(rng())];
  } else {
    // Checksum byte 5 or any payload byte.
    std::uniform_int_distribution<size_t> pick(9, frame.size() - 1);
    at = pick(rng());
    if (at == 9) {
      at = 5;
    }
  }
  frame[at] = static_cast<uint8_t>(frame[at] ^ flip(rng()));
}

// The payload lies inside the frame cut from the hub's bytes: the wire log takes
// the whole frame from its header on.
void deliver(void *, uint16_t type, const uint8_t *payload, size_t length) {
  capture::wireLogPacket(false, payload - SDIO_TL_HEADER_LEN, length + SDIO_TL_HEADER_LEN, 0);
  onFrameDown(type, payload, length);
}

void cutFrames() {
  CutStats cut;
  const size_t used = frameCut(in.data(), in.size(), deliver, nullptr, &cut);
  in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(used));
  stats.framesDown += cut.frames;
  stats.skippedDownBytes += cut.skipped;
  if (cut.bad > 0) {
    stats.badDown += cut.bad;
    logEvent("%llu bad headers or frames from the hub skipped", static_cast<unsigned long long>(cut.bad));
  }
}

}  // namespace

int lineOpen(const LineConfig &cfg) {
  capture::wireLogOpenFromEnv("sdio");
  linkFile = cfg.linkFile;
  int fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) {
    logEvent("cannot open a pty: %s", strerror(errno));
    if (fd >= 0) {
      close(fd);
    }
    return -1;
  }
  const char *name = ptsname(fd);
  std::string slavePath = name != nullptr ? name : "";
  int keep = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (keep < 0) {
    logEvent("cannot open %s: %s", slavePath.c_str(), strerror(errno));
    close(fd);
    return -1;
  }
  // Raw both ways: no echo, no line discipline between the frames.
  termios t;
  if (tcgetattr(keep, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(keep, TCSANOW, &t);
  }
  masterFd = fd;
  slaveFd = keep;
  in.clear();
  out.clear();
  outPos = 0;
  // Without the link file the bring-up scripts never find the device.
  if (!writeLinkFile(slavePath)) {
    close(keep);
    close(fd);
    masterFd = slaveFd = -1;
    return -1;
  }
  logEvent("pty %s", slavePath.c_str());
  return 0;
}

void lineClose() {
  if (masterFd >= 0) {
    close(masterFd);
    masterFd = -1;
  }
  if (slaveFd >= 0) {
    close(slaveFd);
    slaveFd = -1;
  }
  if (!linkFile.empty()) {
    unlink(linkFile.c_str());
  }
  stats.lost += out.size() - outPos;
  out.clear();
  outPos = 0;
  in.clear();
  later.clear();
}

bool lineIsOpen() { return masterFd >= 0; }
int lineFd() { return masterFd; }
void lineSetSilent(bool on) { silent = on; }
bool lineSilent() { return silent; }

bool lineSendFrame(uint16_t type, const uint8_t *payload, size_t length) {
  if (masterFd < 0) {
    ++stats.lost;
    return false;
  }
  if (silent) {
    ++stats.silenced;
    return false;
  }
  Bytes frame;
  if (!frameEncode(type, payload, length, &frame)) {
    logEvent("frame of type 0x%04X with %zu payload bytes refused by the codec", type, length);
    ++stats.refused;
    return false;
  }
  if (outFull(frame.size())) {
    ++stats.lost;
    logEvent("the hub reads nothing: %zu bytes wait, frame of type 0x%04X dropped", out.size() - outPos, type);
    return false;
  }
  const int slot = type == TYPE_JSON ? 0 : type == TYPE_DOWNLOAD ? 1 : 2;
  const uint64_t nth = ++stats.framesUp[slot];
  if (faultHits(FAULT_DROP)) {
    ++stats.dropped;
    logEvent("dropped up frame type 0x%04X #%llu", type, static_cast<unsigned long long>(nth));
    return false;
  }
  if (faultHits(FAULT_GARBAGE)) {
    queueGarbage();
  }
  const bool header = faultHits(FAULT_HEADER);
  const bool damaged = header || faultHits(FAULT_CORRUPT);
  if (damaged) {
    corrupt(frame, header);
    ++stats.corrupted;
    logEvent("corrupted up frame type 0x%04X #%llu%s", type, static_cast<unsigned long long>(nth),
             header ? " (header)" : "");
  }
  queueBytes(frame.data(), frame.size(), damaged ? 1 : 0);
  lineFlush();
  return true;
}

void lineSendRaw(const uint8_t *p, size_t n) {
  if (masterFd < 0 || outFull(n)) {
    stats.lost += n;
    return;
  }
  queueBytes(p, n);
  lineFlush();
}

void lineSendLater(int64_t dueMs, const Bytes &frame) { later.emplace(dueMs, frame); }

int lineNextDueMs() {
  if (later.empty()) {
    return -1;
  }
  int64_t d = later.begin()->first - nowMs();
  return d < 0 ? 0 : static_cast<int>(std::min<int64_t>(d, 60000));
}

void lineRunDue() {
  const int64_t now = nowMs();
  while (!later.empty() && later.begin()->first <= now) {
    if (silent) {
      ++stats.silenced;
    } else {
      lineSendRaw(later.begin()->second.data(), later.begin()->second.size());
    }
    later.erase(later.begin());
  }
}

bool lineWantsWrite() { return masterFd >= 0 && outPos < out.size(); }

void lineFlush() {
  while (masterFd >= 0 && outPos < out.size()) {
    ssize_t w = write(masterFd, out.data() + outPos, out.size() - outPos);
    if (w > 0) {
      outPos += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) {
      continue;
    }
    break;  // full: the poll waits for room
  }
}

bool lineRead() {
  uint8_t buf[4096];
  while (masterFd >= 0) {
    ssize_t r = read(masterFd, buf, sizeof buf);
    if (r > 0) {
      in.insert(in.end(), buf, buf + r);
      continue;
    }
    if (r < 0 && errno == EINTR) {
      continue;
    }
    // EIO while no one holds the slave cannot happen (it is held here); EAGAIN
    // ends the batch.
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EIO) {
      logEvent("pty read: %s", strerror(errno));
      return false;
    }
    break;
  }
  cutFrames();
  return true;
}

}  // namespace coprocsim
