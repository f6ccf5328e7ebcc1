// Byte ring with free-running 32-bit indices over a power-of-two store: the
// retransmission queue of the link layer. Used bytes are in - out; indices wrap
// through the mask, so nothing ever has to be moved.
//
// Byte writes to a full ring and reads from an empty one do nothing; block
// transfers are all or nothing (both pieces 0 when refused).
#pragma once

#include <cstdint>

struct Ring_t {
  uint8_t *buf;
  uint32_t size;              // a power of two
  uint32_t mask;              // size - 1
  uint32_t in;                // bytes ever written
  uint32_t inSeg1, inSeg2;    // pieces of the last block write, before and after the wrap
  uint32_t out;               // bytes ever consumed
  uint32_t outSeg1, outSeg2;  // pieces of the last block read
};

void ringInit(Ring_t &ring, uint8_t *storage, uint32_t size);
void ringReset(Ring_t &ring);
inline uint32_t ringUsed(const Ring_t &ring) { return ring.in - ring.out; }
inline uint32_t ringFree(const Ring_t &ring) { return ring.size - (ring.in - ring.out); }

// 1 when the byte went in / came out, else 0.
int ringPut(Ring_t &ring, uint8_t byte);
int ringGet(Ring_t &ring, uint8_t *byte);
// len when the block went in / came out whole, else 0 and nothing moves.
uint32_t ringPutBlock(Ring_t &ring, const uint8_t *data, uint32_t len);
uint32_t ringGetBlock(Ring_t &ring, uint8_t *data, uint32_t len);
// Drops len bytes (all or nothing).
uint32_t ringSkip(Ring_t &ring, uint32_t len);
