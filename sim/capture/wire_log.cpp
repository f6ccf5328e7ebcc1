#include "wire_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "hex_text.h"

namespace capture {

namespace {

int fd = -1;
bool tried = false;
const char *linkName = "";

// The longest packet is an SDIO frame the hub reads (2560 bytes), three hex
// characters a byte.
constexpr size_t kPacketMax = 2560;
constexpr size_t kLineMax = 3 * kPacketMax + 160;
char line[kLineMax];

}  // namespace

bool wireLogOpenFromEnv(const char *link) {
  if (tried) return fd >= 0;
  tried = true;
  linkName = link;
  const char *path = getenv("SIM_WIRE_LOG");
  if (path == nullptr || *path == '\0') return false;
  fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) fprintf(stderr, "cannot open the wire log %s: %s; packets not logged\n", path, strerror(errno));
  return fd >= 0;
}

bool wireLogOn() { return fd >= 0; }

void wireLogPacket(bool inbound, const uint8_t *p, size_t n, int damaged) {
  if (fd < 0 || n == 0) return;
  // Longer than any packet of the wire: what is past the limit is not logged, and
  // the line says how long the packet was.
  const size_t shown = n < kPacketMax ? n : kPacketMax;
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  int len = snprintf(line, sizeof line, "{\"t\":%lld.%06ld,\"wire\":\"raw\",\"link\":\"%s\",\"dir\":\"%s\",\"hex\":\"",
                     static_cast<long long>(ts.tv_sec), ts.tv_nsec / 1000, linkName, inbound ? "in" : "out");
  const std::string hex = simhex::hexOf(p, shown);
  size_t at = static_cast<size_t>(len);
  memcpy(line + at, hex.data(), hex.size());
  at += hex.size();
  line[at++] = '"';
  if (shown < n) at += static_cast<size_t>(snprintf(line + at, sizeof line - at, ",\"len\":%zu", n));
  if (damaged > 0) at += static_cast<size_t>(snprintf(line + at, sizeof line - at, ",\"damaged\":%d", damaged));
  line[at++] = '}';
  line[at++] = '\n';
  ssize_t w = write(fd, line, at);
  (void)w;  // a full disk loses a line of the log, never the simulation
}

}  // namespace capture
