/*
 * Computes CRCs with a most-significant-bit-first register, whatever the parameters say about
 * reflection. Reflected variants are handled at the edges: inputByte mirrors each byte on the way
 * in, and finish reverses the register on the way out before the final XOR. Crc_Table_Get
 * therefore depends on width and polynomial alone, and must have filled the table before Crc_Fast
 * uses it. Crc_Slow reaches the same value by shifting the message through the register.
 */
#include "util/crc.h"

#include <array>

namespace {

constexpr std::array<uint8_t, 256> makeMirror() {
  std::array<uint8_t, 256> m{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned r = 0;
    for (unsigned b = 0; b < 8; ++b) {
      if (i & (1u << b)) {
        r |= 0x80u >> b;
      }
    }
    m[i] = static_cast<uint8_t>(r);
  }
  return m;
}

// Each byte mapped to its mirror image.
constexpr std::array<uint8_t, 256> kMirror = makeMirror();
static_assert(kMirror.size() == 256);
static_assert(kMirror[0x01] == 0x80 && kMirror[0xF0] == 0x0F && kMirror[0x35] == 0xAC);

bool widthOk(uint32_t width) { return width == 8 || width == 16 || width == 32; }

// Width 32 is separate because shifting a 32-bit value by 32 is undefined.
uint32_t widthMask(uint32_t width) { return width == 32 ? 0xFFFFFFFFu : (1u << width) - 1u; }

// Reverses the low width bits: each byte through the mirror table, byte order swapped.
uint32_t reflect(uint32_t v, uint32_t width) {
  // The lowest byte is taken first and so ends up highest: at width 16, 0x3501 becomes 0x80AC.
  uint32_t r = 0;
  for (uint32_t i = 0; i < width / 8; ++i) {
    r = (r << 8) | kMirror[(v >> (8 * i)) & 0xFF];
  }
  return r;
}

// The reversal comes before the XOR, so xorOut applies to the already reflected value.
uint32_t finish(const CrcParam_t &p, uint32_t crc, uint32_t mask) {
  if (p.refOut) {
    crc = reflect(crc, p.width);
  }
  return (crc ^ p.xorOut) & mask;
}

uint32_t inputByte(const CrcParam_t &p, uint8_t b) { return p.refIn ? kMirror[b] : b; }

}  // namespace

void Crc_Table_Get(CrcParam_t param, void *table) {
  if (!widthOk(param.width) || table == nullptr) {
    return;
  }
  const uint32_t mask = widthMask(param.width);
  const uint32_t top = 1u << (param.width - 1);
  const uint32_t poly = param.poly & mask;
  for (uint32_t i = 0; i < 256; ++i) {
    // The index starts in the top byte and is shifted out over eight steps. For kCrc16Xmodem,
    // entry 1 starts as 0x0100, reaches 0x8000 after seven shifts, and the eighth leaves 0x1021.
    uint32_t r = i << (param.width - 8);
    for (int k = 0; k < 8; ++k) {
      r = (r & top) ? ((r << 1) ^ poly) & mask : (r << 1) & mask;
    }
    switch (param.width) {
      case 8:
        static_cast<uint8_t *>(table)[i] = static_cast<uint8_t>(r);
        break;
      case 16:
        static_cast<uint16_t *>(table)[i] = static_cast<uint16_t>(r);
        break;
      default:
        static_cast<uint32_t *>(table)[i] = r;
        break;
    }
  }
}

uint32_t Crc_Fast(CrcParam_t param, const void *data, int32_t len, const void *table) {
  if (!widthOk(param.width)) {
    return 0;
  }
  const uint32_t mask = widthMask(param.width);
  const uint32_t shift = param.width - 8;
  const auto *bytes = static_cast<const uint8_t *>(data);
  uint32_t crc = param.init & mask;

  // One loop per width: each reads its table with the entry size it was built with.
  switch (param.width) {
    case 8: {
      const auto *t = static_cast<const uint8_t *>(table);
      for (int32_t i = 0; i < len; ++i) {
        // At width 8 the whole register is consumed by the lookup, so no shifted remainder is
        // mixed in.
        crc = t[(crc ^ inputByte(param, bytes[i])) & 0xFF];
      }
      break;
    }
    case 16: {
      const auto *t = static_cast<const uint16_t *>(table);
      for (int32_t i = 0; i < len; ++i) {
        const uint32_t d = inputByte(param, bytes[i]);
        // The top register byte and the input byte select the entry; the mask drops what the shift
        // pushed above bit 15.
        crc = ((crc << 8) ^ t[((crc >> shift) ^ d) & 0xFF]) & mask;
      }
      break;
    }
    default: {
      const auto *t = static_cast<const uint32_t *>(table);
      for (int32_t i = 0; i < len; ++i) {
        const uint32_t d = inputByte(param, bytes[i]);
        // No mask here: the 32-bit type discards the overflow itself.
        crc = (crc << 8) ^ t[((crc >> shift) ^ d) & 0xFF];
      }
      break;
    }
  }
  return finish(param, crc, mask);
}

uint32_t Crc_Slow(CrcParam_t param, const void *data, int32_t len) {
  if (!widthOk(param.width)) {
    return 0;
  }
  const uint32_t mask = widthMask(param.width);
  const uint32_t top = 1u << (param.width - 1);
  const uint32_t poly = param.poly & mask;
  const int32_t nbytes = static_cast<int32_t>(param.width / 8);
  const auto *bytes = static_cast<const uint8_t *>(data);
  // Without this, a negative length would shorten the loop below and skip augmentation steps.
  if (len < 0) {
    len = 0;
  }

  // Augmented-message form: the first width/8 bytes load the register (init
  // folded in), the rest and width/8 zero bytes are shifted through it.
  uint32_t reg = 0;
  for (int32_t i = 0; i < nbytes; ++i) {
    // A message shorter than the register is padded with zeros here; the later loop still shifts
    // exactly len bytes' worth of bits.
    reg = (reg << 8) | (i < len ? inputByte(param, bytes[i]) : 0u);
  }
  reg = (reg ^ param.init) & mask;

  // 64-bit, because len plus the augmentation can exceed the int32_t range.
  const int64_t end = int64_t{len} + nbytes;
  for (int64_t i = nbytes; i < end; ++i) {
    const uint32_t d = i < len ? inputByte(param, bytes[i]) : 0u;  // zeros: augmentation
    for (int b = 7; b >= 0; --b) {
      // The outgoing top bit must be read before the shift loses it; it decides whether the
      // polynomial is subtracted.
      const bool carry = (reg & top) != 0;
      reg = ((reg << 1) | ((d >> b) & 1u)) & mask;
      if (carry) {
        reg ^= poly;
      }
    }
  }
  return finish(param, reg, mask);
}
