/*
 * Builds pcapng blocks in the buffer inside the caller's PcapngWriter and writes it to the
 * descriptor when it fills or on a flush. pcapngStart must come first: it sets the descriptor,
 * resets the state and writes the interface blocks that packets refer to by index. The field
 * helpers all go through put, which calls drain for room. A failed write sets a flag that only
 * pcapngStart clears; until then further bytes are dropped and callers get -1.
 */
#include "pcapng.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

namespace capture {

namespace {

constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kInterfaceDescription = 1;
constexpr uint32_t kEnhancedPacket = 6;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr uint16_t kOptEnd = 0, kOptShbUserAppl = 4, kOptIfName = 2, kOptIfDescription = 3, kOptEpbFlags = 2;

// Rounds up to the four-byte alignment of pcapng blocks and options: 5 becomes 8, 8 stays 8.
size_t pad4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

void put(PcapngWriter *w, const void *p, size_t n);

// Loops because a write may take only part of the buffer, and retries one that a signal
// interrupted. The buffer is emptied even after a failure.
void drain(PcapngWriter *w) {
  size_t off = 0;
  while (!w->failed && off < w->used) {
    ssize_t r = write(w->fd, w->buf + off, w->used - off);
    if (r > 0) {
      off += static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      w->failed = true;
    }
  }
  w->used = 0;
}

void put(PcapngWriter *w, const void *p, size_t n) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  while (n > 0 && !w->failed) {
    // Draining only when full lets a block straddle two writes, so a live reader may wait for its
    // tail until the next flush.
    if (w->used == sizeof w->buf) drain(w);
    size_t k = sizeof w->buf - w->used < n ? sizeof w->buf - w->used : n;
    memcpy(w->buf + w->used, b, k);
    w->used += k;
    b += k;
    n -= k;
  }
}

// Little-endian on the wire whatever the host is.
void put16(PcapngWriter *w, uint16_t v) {
  uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
  put(w, b, 2);
}

void put32(PcapngWriter *w, uint32_t v) {
  uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                  static_cast<uint8_t>(v >> 24)};
  put(w, b, 4);
}

void putPadding(PcapngWriter *w, size_t n) {
  static constexpr uint8_t zeros[4] = {};
  put(w, zeros, pad4(n) - n);
}

// Code and length take 4 bytes, then the padded text: "hubpcap" needs 4 + 8 = 12. Null or empty
// text counts 0, as putTextOption then writes nothing.
size_t textOptionSize(const char *text) { return text != nullptr && *text != '\0' ? 4 + pad4(strlen(text)) : 0; }

void putTextOption(PcapngWriter *w, uint16_t code, const char *text) {
  if (text == nullptr || *text == '\0') return;
  size_t n = strlen(text);
  if (n > 0xFFFF) n = 0xFFFF;
  put16(w, code);
  put16(w, static_cast<uint16_t>(n));
  put(w, text, n);
  putPadding(w, n);
}

int result(const PcapngWriter *w) {
  if (!w->failed) return 0;
  // A write that returns 0 fails without setting errno, so EIO stands in when errno is 0.
  if (errno == 0) errno = EIO;
  return -1;
}

}  // namespace

int pcapngStart(PcapngWriter *w, int fd, const char *application, const PcapngInterface *interfaces, size_t count) {
  w->fd = fd;
  w->failed = false;
  w->used = 0;
  const uint32_t shbLen = static_cast<uint32_t>(28 + textOptionSize(application) + 4);
  put32(w, kSectionHeader);
  put32(w, shbLen);
  put32(w, kByteOrderMagic);
  put16(w, 1);  // version 1.0
  put16(w, 0);
  put32(w, 0xFFFFFFFF);  // section length unknown: the file may be a live stream
  put32(w, 0xFFFFFFFF);
  putTextOption(w, kOptShbUserAppl, application);
  put16(w, kOptEnd);
  put16(w, 0);
  put32(w, shbLen);
  for (size_t i = 0; i < count; ++i) {
    const PcapngInterface &f = interfaces[i];
    const uint32_t len = static_cast<uint32_t>(20 + textOptionSize(f.name) + textOptionSize(f.description) + 4);
    put32(w, kInterfaceDescription);
    put32(w, len);
    put16(w, f.linkType);
    put16(w, 0);
    put32(w, 0);  // no snap length: every packet whole
    putTextOption(w, kOptIfName, f.name);
    putTextOption(w, kOptIfDescription, f.description);
    put16(w, kOptEnd);
    put16(w, 0);
    put32(w, len);
  }
  return result(w);
}

int pcapngPacket(PcapngWriter *w, uint32_t ifIndex, uint64_t tsMicros, Direction dir, const uint8_t *data, size_t n) {
  if (w->failed) return result(w);
  // A block length is 32 bits: longer packets are cut, and say so in their length.
  constexpr size_t kMax = 16u << 20;
  const size_t captured = n < kMax ? n : kMax;
  // The length precedes the body, so it is worked out first: 5 bytes with a direction give 32 + 8
  // + 12 = 52. The 32 includes the trailing length, the 12 the flags and end options.
  const uint32_t len = static_cast<uint32_t>(32 + pad4(captured) + (dir != DIR_UNKNOWN ? 12 : 0));
  put32(w, kEnhancedPacket);
  put32(w, len);
  put32(w, ifIndex);
  // The high half goes first, though each half is little-endian.
  put32(w, static_cast<uint32_t>(tsMicros >> 32));
  put32(w, static_cast<uint32_t>(tsMicros));
  put32(w, static_cast<uint32_t>(captured));
  put32(w, static_cast<uint32_t>(n));
  put(w, data, captured);
  putPadding(w, captured);
  if (dir != DIR_UNKNOWN) {
    put16(w, kOptEpbFlags);
    put16(w, 4);
    put32(w, dir);
    put16(w, kOptEnd);
    put16(w, 0);
  }
  put32(w, len);
  return result(w);
}

int pcapngFlush(PcapngWriter *w) {
  if (!w->failed) drain(w);
  return result(w);
}

}  // namespace capture
