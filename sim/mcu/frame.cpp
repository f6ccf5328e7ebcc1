// The link's frames as bytes: CRC, building, and spotting the hub's hello. Below
// the link layer and the bootloader, which both read frames.
#include <array>

#include "mcusim.h"
#include "util/crc.h"

namespace mcusim {

namespace {

const std::array<uint16_t, 256> &crcTable() {
  static const std::array<uint16_t, 256> table = [] {
    std::array<uint16_t, 256> t{};
    Crc_Table_Get(kCrc16Xmodem, t.data());
    return t;
  }();
  return table;
}

}  // namespace

uint16_t frameCrc(const uint8_t *p, size_t n) {
  return static_cast<uint16_t>(Crc_Fast(kCrc16Xmodem, p, static_cast<int32_t>(n), crcTable().data()));
}

Bytes dataFrame(int cid, int seq, uint8_t cmd, const uint8_t *payload, size_t n) {
  Bytes f;
  f.reserve(n + 6);
  f.push_back(kStart);
  f.push_back(static_cast<uint8_t>((cid & 0x0F) << 4 | (seq & 0x0F)));
  f.push_back(static_cast<uint8_t>(n));
  f.push_back(cmd);
  f.insert(f.end(), payload, payload + n);
  uint16_t crc = frameCrc(f.data(), f.size());
  f.push_back(static_cast<uint8_t>(crc & 0xFF));
  f.push_back(static_cast<uint8_t>(crc >> 8));
  return f;
}

Bytes controlFrame(int kind, int seq) {
  Bytes f{kStart, static_cast<uint8_t>(kind << 4 | (seq & 0x0F))};
  uint16_t crc = frameCrc(f.data(), 2);
  f.push_back(static_cast<uint8_t>(crc & 0xFF));
  f.push_back(static_cast<uint8_t>(crc >> 8));
  return f;
}

bool isHubHello(const uint8_t *p, size_t n) {
  return n == 7 && p[0] == kStart && (p[1] >> 4) == 0 && p[2] == 1 && p[3] == 0x00 &&
         frameCrc(p, 5) == static_cast<uint16_t>(p[5] | p[6] << 8);
}

}  // namespace mcusim
