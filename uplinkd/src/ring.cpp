/*
 * Moves bytes between callers and a store the caller supplies. Puts advance only in and gets or
 * skips only out, each after checking the fill level; a block is copied in up to two pieces, split
 * where the store ends.
 */
#include "ring.h"

#include <cstring>

void ringInit(Ring_t &ring, uint8_t *storage, uint32_t size) {
  ring = Ring_t{};
  ring.buf = storage;
  ring.size = size;
  // With size 8 the mask is 7, so index 9 lands in slot 1.
  ring.mask = size - 1;
}

void ringReset(Ring_t &ring) {
  ring.in = 0;
  ring.out = 0;
}

int ringPut(Ring_t &ring, uint8_t byte) {
  if (ringFree(ring) == 0) return 0;
  ring.buf[ring.in & ring.mask] = byte;
  ++ring.in;
  return 1;
}

int ringGet(Ring_t &ring, uint8_t *byte) {
  if (ringUsed(ring) == 0) return 0;
  *byte = ring.buf[ring.out & ring.mask];
  ++ring.out;
  return 1;
}

uint32_t ringPutBlock(Ring_t &ring, const uint8_t *data, uint32_t len) {
  ring.inSeg1 = ring.inSeg2 = 0;
  if (len == 0 || len > ringFree(ring)) return 0;
  uint32_t at = ring.in & ring.mask;
  // Size 8, in 6, len 5: at is 6, two bytes fill slots 6 and 7, three go to slots 0 to 2.
  ring.inSeg1 = len < ring.size - at ? len : ring.size - at;
  ring.inSeg2 = len - ring.inSeg1;
  memcpy(ring.buf + at, data, ring.inSeg1);
  memcpy(ring.buf, data + ring.inSeg1, ring.inSeg2);
  ring.in += len;
  return len;
}

uint32_t ringGetBlock(Ring_t &ring, uint8_t *data, uint32_t len) {
  ring.outSeg1 = ring.outSeg2 = 0;
  if (len == 0 || len > ringUsed(ring)) return 0;
  uint32_t at = ring.out & ring.mask;
  ring.outSeg1 = len < ring.size - at ? len : ring.size - at;
  ring.outSeg2 = len - ring.outSeg1;
  memcpy(data, ring.buf + at, ring.outSeg1);
  memcpy(data + ring.outSeg1, ring.buf, ring.outSeg2);
  ring.out += len;
  return len;
}

uint32_t ringSkip(Ring_t &ring, uint32_t len) {
  if (len > ringUsed(ring)) return 0;
  ring.out += len;
  return len;
}
