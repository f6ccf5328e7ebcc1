/*
 * Writes one image into an MTD partition or a regular file and proves by reading it back that it
 * arrived. The order is open, which erases or empties the slot, then write for the pieces in
 * sequence, then check, then close. The slot struct carries the descriptor, the flash geometry and
 * the count of bytes written between these calls. A failed open closes the descriptor itself;
 * after a failed write or check that is left to the caller.
 */
#include "ota_slot.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "morbex_log.h"
#include "ota_sign.h"

namespace {

// The ioctl succeeding is itself the test for an MTD device; it fails on a regular file.
bool mtdInfo(int fd, mtd_info_user *info) {
  std::memset(info, 0, sizeof *info);
  return ioctl(fd, MEMGETINFO, info) == 0;
}

// Needs an erase size that is not zero and divides the capacity, which ota_slot_open checks first:
// zero would loop forever. A partition of 1 MiB with 128 KiB blocks takes 8 calls.
int eraseAll(ota_slot_t *slot, const char *path) {
  for (uint64_t at = 0; at < slot->capacity; at += slot->erasesize) {
    erase_info_user e{static_cast<uint32_t>(at), slot->erasesize};
    if (ioctl(slot->fd, MEMERASE, &e) != 0) {
      morbex_print(1, "ota_http: erase of %s at %llu failed: %s", path, static_cast<unsigned long long>(at),
                   std::strerror(errno));
      return -1;
    }
  }
  return 0;
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped. A result of 0
// counts as failure, as retrying might never end.
bool writeAll(int fd, const unsigned char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) {
      continue;
    }
    if (w <= 0) {
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

int ota_slot_probe(const char *path, uint64_t *capacity, bool *mtd) {
  *capacity = 0;
  *mtd = false;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is no error, because ota_slot_open would create it.
    return errno == ENOENT ? 0 : -1;
  }
  struct stat st;
  mtd_info_user info;
  int rc = 0;
  if (mtdInfo(fd, &info)) {
    *mtd = true;
    *capacity = info.size;
  } else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    rc = -1;
  }
  close(fd);
  return rc;
}

int ota_slot_open(ota_slot_t *slot, const char *path, uint64_t length) {
  std::memset(slot, 0, sizeof *slot);
  // Opened for reading too, since ota_slot_check reads back through the same descriptor.
  slot->fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (slot->fd < 0) {
    morbex_print(1, "ota_http: cannot open slot %s: %s", path, std::strerror(errno));
    return -1;
  }
  mtd_info_user info;
  struct stat st;
  if (mtdInfo(slot->fd, &info)) {
    slot->mtd = true;
    slot->capacity = info.size;
    slot->erasesize = info.erasesize;
    // A page size of 1 stands for no pages: it turns padding off in ota_slot_write.
    slot->writesize = info.writesize > 0 ? info.writesize : 1;
    // Comes before the erase, so an image that is too large leaves the old content in place.
    if (length > slot->capacity) {
      morbex_print(1, "ota_http: image of %llu bytes exceeds partition %s of %u bytes",
                   static_cast<unsigned long long>(length), path, info.size);
      ota_slot_close(slot);
      return -1;
    }
    // The order of the conditions matters: eraseAll runs after the geometry has passed. The test
    // is repeated below because eraseAll logs its own failures.
    if (slot->erasesize == 0 || slot->capacity % slot->erasesize != 0 || eraseAll(slot, path) != 0) {
      if (slot->erasesize == 0 || slot->capacity % slot->erasesize != 0) {
        morbex_print(1, "ota_http: partition %s reports erase size %u for %u bytes", path, info.erasesize, info.size);
      }
      ota_slot_close(slot);
      return -1;
    }
    return 0;
  }
  if (fstat(slot->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    morbex_print(1, "ota_http: slot %s is neither an MTD partition nor a regular file", path);
    ota_slot_close(slot);
    return -1;
  }
  // Without this, a longer old image would leave its tail behind the new one.
  if (ftruncate(slot->fd, 0) != 0) {
    morbex_print(1, "ota_http: cannot empty %s: %s", path, std::strerror(errno));
    ota_slot_close(slot);
    return -1;
  }
  return 0;
}

int ota_slot_write(ota_slot_t *slot, unsigned char *bytes, size_t n, size_t room) {
  // With 2048-byte pages, a piece of 5000 bytes ends 904 bytes into its third page; 1144 bytes of
  // padding bring it to 6144, three whole pages.
  if (slot->mtd && slot->writesize > 1 && n % slot->writesize != 0) {
    size_t padded = n + (slot->writesize - n % slot->writesize);
    if (padded > room) {
      morbex_print(1, "ota_http: a piece of %zu bytes cannot be padded to the %u-byte page", n, slot->writesize);
      return -1;
    }
    std::memset(bytes + n, 0xff, padded - n);
    n = padded;
  }
  // `n` already includes the padding here. Testing n against the capacity first keeps the
  // subtraction from wrapping.
  if (slot->mtd && (n > slot->capacity || slot->written > slot->capacity - n)) {
    morbex_print(1, "ota_http: write past the partition's %llu bytes refused",
                 static_cast<unsigned long long>(slot->capacity));
    return -1;
  }
  if (!writeAll(slot->fd, bytes, n)) {
    morbex_print(1, "ota_http: slot write failed after %llu bytes: %s", static_cast<unsigned long long>(slot->written),
                 std::strerror(errno));
    return -1;
  }
  // Counts padding too, and whole pieces: a write that failed halfway is not added.
  slot->written += n;
  return 0;
}

// `length` is the image's own length, so padding behind it is not hashed. fsync's EINVAL is let
// through, as it means that the descriptor does not support syncing. `scratch_size` must not be 0,
// or the first read returns nothing and is taken for the end of the slot.
int ota_slot_check(ota_slot_t *slot, uint64_t length, const unsigned char sha256[OTA_PKG_DIGEST_BYTES],
                   unsigned char *scratch, size_t scratch_size) {
  // The image must be on the medium before the boot selection can point at it.
  if (fsync(slot->fd) != 0 && errno != EINVAL) {
    morbex_print(1, "ota_http: flush of slot failed: %s", std::strerror(errno));
    return -1;
  }
  ota_sha256_t sha;
  if (ota_sha256_begin(&sha) != 0) {
    morbex_print(1, "ota_http: no SHA-256 context");
    return -1;
  }
  // What is hashed is what the slot holds, read back, not what was sent to it.
  uint64_t at = 0;
  while (at < length) {
    size_t want = length - at < scratch_size ? static_cast<size_t>(length - at) : scratch_size;
    // pread takes its own offset and leaves the write position alone.
    ssize_t r = pread(slot->fd, scratch, want, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r <= 0) {
      morbex_print(1, "ota_http: slot read back failed at %llu: %s", static_cast<unsigned long long>(at),
                   r < 0 ? std::strerror(errno) : "end of slot");
      // A null digest releases the context without a result.
      ota_sha256_end(&sha, nullptr);
      return -1;
    }
    ota_sha256_update(&sha, scratch, static_cast<size_t>(r));
    at += static_cast<uint64_t>(r);
  }
  unsigned char got[OTA_PKG_DIGEST_BYTES];
  if (ota_sha256_end(&sha, got) != 0) {
    return -1;
  }
  if (std::memcmp(got, sha256, sizeof got) != 0) {
    char want[2 * OTA_PKG_DIGEST_BYTES + 1];
    char have[2 * OTA_PKG_DIGEST_BYTES + 1];
    ota_pkg_hex(sha256, OTA_PKG_DIGEST_BYTES, want);
    ota_pkg_hex(got, OTA_PKG_DIGEST_BYTES, have);
    morbex_print(1, "ota_http: image digest %s, head says %s", have, want);
    return -1;
  }
  return 0;
}

void ota_slot_close(ota_slot_t *slot) {
  if (slot->fd >= 0) {
    close(slot->fd);
  }
  // Makes a second close do nothing.
  slot->fd = -1;
}
