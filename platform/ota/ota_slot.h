// Image slots: where the download library writes an image. A path whose device
// answers MEMGETINFO is an MTD partition: erased with MEMERASE, then written, never
// past its size. Any other path must be (or becomes) a regular file, written from
// its start and cut to the image's length. The device decides, not the path's name.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ota_pkg.h"

struct ota_slot_t {
  int fd;  // -1 when closed
  bool mtd;
  uint64_t capacity;  // partition bytes; 0 for a file
  uint32_t erasesize;
  uint32_t writesize;  // NAND page: every write a whole number of them
  uint64_t written;
};

// What the slot at `path` is without changing it: 0 with `capacity` (0 for a file,
// also one that does not exist yet) and `mtd`; -1 when it can be neither.
int ota_slot_probe(const char *path, uint64_t *capacity, bool *mtd);

// Open the slot for an image of `length` bytes: -1 (logged) when it cannot hold it.
// An MTD partition is erased whole here, so no block of the old image survives
// behind the new one (a file system image may scan its whole partition).
int ota_slot_open(ota_slot_t *slot, const char *path, uint64_t length);

// Append `n` bytes from a buffer of `room` bytes; -1 (logged) on a write error or past
// the partition's size. On a partition with pages, a last piece that ends inside a
// page is padded with 0xFF (what erased flash reads) to the page's end, in the
// caller's buffer: callers write whole pages until their last piece.
int ota_slot_write(ota_slot_t *slot, unsigned char *bytes, size_t n, size_t room);

// Flush what was written, read the slot's first `length` bytes back through the
// caller's `scratch` buffer and compare their SHA-256 with `sha256`: 0 when they match.
int ota_slot_check(ota_slot_t *slot, uint64_t length, const unsigned char sha256[OTA_PKG_DIGEST_BYTES],
                   unsigned char *scratch, size_t scratch_size);

void ota_slot_close(ota_slot_t *slot);
