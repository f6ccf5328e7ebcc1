/*
 * Turns a slice of a firmware image into one block of fixed length for the serial line; the
 * checksum is taken last, over data and padding together.
 */
#include "xmodem.h"

#include <cstring>

#include "util/crc.h"

uint16_t getXmodemCrc(const uint8_t *start, const uint8_t *end) {
  return static_cast<uint16_t>(Crc_Slow(kCrc16Xmodem, start, static_cast<int32_t>(end - start)));
}

int buildXmodemBlock(uint8_t *out, uint8_t blockNo, const uint8_t *image, int32_t imageLen, int32_t offset) {
  int32_t chunk = imageLen - offset < kXmodemData ? imageLen - offset : kXmodemData;
  // An offset past the image's end gives a block of padding only and returns 0.
  if (chunk < 0) chunk = 0;
  out[0] = kSoh;
  out[1] = blockNo;
  out[2] = static_cast<uint8_t>(0xFF - blockNo);
  if (chunk > 0) memcpy(out + 3, image + offset, static_cast<size_t>(chunk));
  memset(out + 3 + chunk, 0xFF, static_cast<size_t>(kXmodemData - chunk));
  uint16_t crc = getXmodemCrc(out + 3, out + 3 + kXmodemData);
  out[3 + kXmodemData] = static_cast<uint8_t>(crc >> 8);
  out[4 + kXmodemData] = static_cast<uint8_t>(crc);
  return chunk;
}
