// mtdioctl: LD_PRELOAD shim that makes regular files stand in for MTD partitions.
//
// The simulation's kernel has no MTD, so its partitions are regular files named
// mtdN (in the namespace /dev/mtdN, or a link to such a file). This library answers
// MEMGETINFO and MEMERASE on descriptors of those files, so the erase-then-write
// path of the download library runs as on the hub: the size is the file's, the erase
// size the one the simulator's proc-mtd text gives for mtdN (HUB_PROC_MTD, default
// $HUBNS_ROOT/proc-mtd; 64 KiB when it says nothing), and an erase writes 0xFF over
// whole erase blocks, refusing ranges that are not block-aligned or run past the end,
// as the MTD layer does. Every other request, and every request on any other
// descriptor (real MTD devices included), goes to the C library's ioctl unchanged.
// The page size reported (writesize) is 1, or HUB_SIM_MTD_WRITESIZE; writes are not
// checked against it.
//
// Use: LD_PRELOAD=<build>/lib/libmtdioctl.so program ...
// (with a sanitized program also ASAN_OPTIONS=verify_asan_link_order=0). It can
// be preloaded together with libptyioctl.so: each passes on what it does not answer.
#include <errno.h>
#include <mtd/mtd-user.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "ioctl_preload.h"

namespace {

constexpr unsigned kDefaultEraseSize = 64 * 1024;
constexpr size_t kFillChunk = 64 * 1024;

// The partition number when fd is a regular file named mtdN, else -1.
int simPartition(int fd, struct stat *st) {
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) return -1;
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return -1;
  path[n] = '\0';
  const char *base = strrchr(path, '/');
  base = base ? base + 1 : path;
  if (strncmp(base, "mtd", 3) != 0 || base[3] == '\0') return -1;
  int num = 0;
  for (const char *p = base + 3; *p; ++p) {
    if (*p < '0' || *p > '9' || num > 100000) return -1;
    num = num * 10 + (*p - '0');
  }
  return num;
}

// Erase size of mtdN from the proc-mtd text ("mtdN: SIZE ERASESIZE "NAME"").
unsigned eraseSize(int num) {
  const char *file = getenv("HUB_PROC_MTD");
  char buf[4096];
  if (file == nullptr || *file == '\0') {
    const char *root = getenv("HUBNS_ROOT");
    if (root == nullptr || *root == '\0') return kDefaultEraseSize;
    snprintf(buf, sizeof buf, "%s/proc-mtd", root);
    file = buf;
  }
  FILE *f = fopen(file, "re");
  if (f == nullptr) return kDefaultEraseSize;
  unsigned result = kDefaultEraseSize;
  char line[512];
  while (fgets(line, sizeof line, f) != nullptr) {
    int n = -1;
    unsigned size = 0;
    unsigned erase = 0;
    if (sscanf(line, "mtd%d: %x %x", &n, &size, &erase) == 3 && n == num && erase != 0) {
      result = erase;
      break;
    }
  }
  fclose(f);
  return result;
}

int getInfo(int num, const struct stat &st, mtd_info_user *info) {
  if (info == nullptr) {
    errno = EFAULT;
    return -1;
  }
  memset(info, 0, sizeof *info);
  info->type = MTD_NORFLASH;
  info->flags = MTD_CAP_NORFLASH;
  info->size = static_cast<unsigned>(st.st_size);
  info->erasesize = eraseSize(num);
  // NOR by default; HUB_SIM_MTD_WRITESIZE gives a page size, as NAND has.
  const char *ws = getenv("HUB_SIM_MTD_WRITESIZE");
  info->writesize = ws != nullptr && atoi(ws) > 0 ? static_cast<unsigned>(atoi(ws)) : 1;
  return 0;
}

int erase(int fd, int num, const struct stat &st, const erase_info_user *e) {
  if (e == nullptr) {
    errno = EFAULT;
    return -1;
  }
  unsigned block = eraseSize(num);
  unsigned long long end = static_cast<unsigned long long>(e->start) + e->length;
  if (e->start % block != 0 || e->length % block != 0 || end > static_cast<unsigned long long>(st.st_size)) {
    errno = EINVAL;
    return -1;
  }
  static std::array<unsigned char, kFillChunk> ones = [] {
    std::array<unsigned char, kFillChunk> a;
    a.fill(0xff);
    return a;
  }();
  for (unsigned long long at = e->start; at < end;) {
    size_t n = end - at < kFillChunk ? static_cast<size_t>(end - at) : kFillChunk;
    ssize_t w = pwrite(fd, ones.data(), n, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      errno = EIO;
      return -1;
    }
    at += static_cast<unsigned long long>(w);
  }
  return 0;
}

}  // namespace

bool simIoctl(int fd, unsigned long request, void *arg, int *result) {
  if (request != MEMGETINFO && request != MEMERASE) return false;
  struct stat st;
  int num = simPartition(fd, &st);
  if (num < 0) return false;
  *result = request == MEMGETINFO ? getInfo(num, st, static_cast<mtd_info_user *>(arg))
                                  : erase(fd, num, st, static_cast<const erase_info_user *>(arg));
  return true;
}
