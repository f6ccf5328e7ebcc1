/*
 * Builds the frames a test sends when it plays one end of the link: the header and payload are put
 * together first, then withCrc appends the checksum over all bytes before it.
 */
#include "link_frames.h"

#include "util/crc.h"

namespace hubtest {

namespace {
Bytes withCrc(Bytes f) {
  uint16_t c = crc16(f.data(), f.size());
  f.push_back(static_cast<uint8_t>(c & 0xFF));
  f.push_back(static_cast<uint8_t>(c >> 8));
  return f;
}
}  // namespace

uint16_t crc16(const uint8_t *p, size_t n) {
  return static_cast<uint16_t>(Crc_Slow(kCrc16Xmodem, p, static_cast<int32_t>(n)));
}

Bytes dataFrame(int cid, int seq, uint8_t cmd, const Bytes &payload) {
  // Client 2 with sequence 5 gives control byte 0x25; the length counts the payload alone.
  Bytes f{0xAA, static_cast<uint8_t>((cid & 0x0F) << 4 | (seq & 0x0F)), static_cast<uint8_t>(payload.size()), cmd};
  f.insert(f.end(), payload.begin(), payload.end());
  return withCrc(f);
}

Bytes controlFrame(int kind, int seq) { return withCrc({0xAA, static_cast<uint8_t>(kind << 4 | (seq & 0x0F))}); }

}  // namespace hubtest
