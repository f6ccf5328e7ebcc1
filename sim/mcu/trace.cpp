// The UART trace: every frame on the line, decoded, as one JSON line appended to a
// file shared with other writers (the simulator's timeline). Each line is written
// with one write() on an O_APPEND descriptor, so lines of several writers never mix.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "mcusim.h"

namespace mcusim {

namespace {

int traceFd = -1;

constexpr size_t kTraceLineMax = 2048;

// Frame kinds by the high nibble of byte 1; the rest are data frames.
const char *kindName(int kind) {
  switch (kind) {
    case kKindAck:
      return "ack";
    case kKindSync:
      return "sync";
    case kKindProbe:
      return "probe";
    default:
      return "data";
  }
}

double wallSeconds() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void emit(const char *line, int n) {
  if (n <= 0) return;
  size_t len = static_cast<size_t>(n) < kTraceLineMax ? static_cast<size_t>(n) : kTraceLineMax - 1;
  ssize_t w = write(traceFd, line, len);
  (void)w;
}

}  // namespace

bool traceOpen(const std::string &path) {
  traceFd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  return traceFd >= 0;
}

void traceFrame(bool fromHub, const uint8_t *f, size_t n) {
  if (traceFd < 0 || n < 4) return;
  char line[kTraceLineMax];
  const int kind = f[1] >> 4;
  const bool control = kind == kKindAck || kind == kKindSync || kind == kKindProbe;
  const char *dir = fromHub ? "hub>mcu" : "mcu>hub";
  int len;
  if (control) {
    len = snprintf(line, sizeof line, "{\"t\":%.6f,\"wire\":\"uart\",\"dir\":\"%s\",\"kind\":\"%s\",\"seq\":%d}\n",
                   wallSeconds(), dir, kindName(kind), f[1] & 0x0F);
  } else {
    // A data frame: start, client id and sequence, length, command, payload, CRC.
    size_t payload = n >= 6 ? n - 6 : 0;
    if (payload > 600) payload = 600;  // keeps the line bounded; long ones are cut
    std::string hex = hexOf(f + 4, payload);
    len = snprintf(line, sizeof line,
                   "{\"t\":%.6f,\"wire\":\"uart\",\"dir\":\"%s\",\"kind\":\"data\",\"cid\":%d,\"seq\":%d,"
                   "\"cmd\":\"%02X\",\"len\":%d,\"payload\":\"%s\"}\n",
                   wallSeconds(), dir, kind, f[1] & 0x0F, f[3], f[2], hex.c_str());
  }
  emit(line, len);
}

void traceEvent(const char *text) {
  if (traceFd < 0) return;
  char line[kTraceLineMax];
  // Event texts are the simulator's own words: no quotes or backslashes in them.
  emit(line, snprintf(line, sizeof line, "{\"t\":%.6f,\"wire\":\"uart\",\"event\":\"%s\"}\n", wallSeconds(), text));
}

}  // namespace mcusim
