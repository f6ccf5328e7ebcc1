#include "ota_http.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "morbex_log.h"
#include "ota_pkg.h"
#include "ota_sign.h"
#include "ota_slot.h"

// The package is read through one source: a local file by pread, or the fetch
// function piece by piece. Every image is written from what the head, as verified,
// says of it, never from a head-info record's fields, which the caller owns.

namespace {

// Pieces written to a slot: fewer system calls on a slow CPU, and a whole number of
// flash pages of any size up to it.
constexpr size_t SLOT_PIECE = 32 * 1024;
constexpr uint64_t REMOTE_OFFSET_LIMIT = 1ULL << 32;

struct source_t {
  int fd = -1;
  const char *url = nullptr;
  bool remote = false;
  bool first = true;  // the transfer's first fetch is still to come
};

struct state_t {
  ota_http_fetch_t fetch = nullptr;
  ota_http_progress_t progress = nullptr;
  std::atomic<bool> aborted{false};
  bool verified = false;
  char url[OTA_HTTP_URL_MAX + 1] = {};
  char head_text[OTA_HTTP_HEAD_MAX] = {};
  ota_pkg_head_t head = {};
  unsigned char piece[SLOT_PIECE];  // pieces on their way to the slot, then its read-back
};

state_t g_ota;

int sourceOpen(source_t *src, const char *url) {
  src->url = url;
  src->remote = ota_http_is_remote(url);
  src->first = true;
  if (src->remote) {
    if (g_ota.fetch == nullptr) {
      morbex_print(1, "ota_http: %s is remote and no fetch function is registered", url);
      return -1;
    }
    return 0;
  }
  src->fd = open(url, O_RDONLY | O_CLOEXEC);
  if (src->fd < 0) {
    morbex_print(1, "ota_http: cannot open package %s: %s", url, std::strerror(errno));
    return -1;
  }
  return 0;
}

void sourceClose(source_t *src) {
  if (src->fd >= 0) {
    close(src->fd);
  }
  src->fd = -1;
}

// Read up to `n` bytes at `offset`: the count (less only at the package's end for a
// local file, or when `upto_end` allows a remote piece to end early), -1 on failure.
// `last` marks the transfer's last piece for the fetch function.
long sourceRead(source_t *src, uint64_t offset, unsigned char *buf, size_t n, bool last, bool upto_end) {
  size_t got = 0;
  while (got < n) {
    if (g_ota.aborted.load()) {
      morbex_print(1, "ota_http: transfer aborted");
      return -1;
    }
    if (!src->remote) {
      ssize_t r = pread(src->fd, buf + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) {
        continue;
      }
      if (r < 0) {
        morbex_print(1, "ota_http: package read failed: %s", std::strerror(errno));
        return -1;
      }
      if (r == 0) {
        break;
      }
      got += static_cast<size_t>(r);
      continue;
    }
    uint64_t at = offset + got;
    size_t want = n - got > static_cast<size_t>(OTA_HTTP_PIECE_MAX) ? OTA_HTTP_PIECE_MAX : n - got;
    if (at + want > REMOTE_OFFSET_LIMIT) {
      morbex_print(1, "ota_http: package bytes beyond 4 GiB cannot be fetched");
      return -1;
    }
    int kind = src->first                  ? OTA_HTTP_FETCH_FIRST
               : (last && got + want == n) ? OTA_HTTP_FETCH_LAST
                                           : OTA_HTTP_FETCH_NEXT;
    src->first = false;
    int r = g_ota.fetch(src->url, buf + got, static_cast<uint32_t>(at), 0, static_cast<uint16_t>(want), kind);
    if (r <= 0 || static_cast<size_t>(r) > want) {
      if (upto_end && got > 0 && r <= 0) {
        break;
      }
      morbex_print(1, "ota_http: fetch of %zu bytes at %llu gave %d", want, static_cast<unsigned long long>(at), r);
      return -1;
    }
    got += static_cast<size_t>(r);
    if (upto_end && static_cast<size_t>(r) < want) {
      break;  // a head read: a short package ends here
    }
  }
  return static_cast<long>(got);
}

const char *trustedKeyPath() {
  const char *path = std::getenv(OTA_HTTP_PUBKEY_ENV);
  return path != nullptr && path[0] != '\0' ? path : OTA_HTTP_PUBKEY_DEFAULT;
}

int percentOf(uint64_t done, uint64_t total) {
  // Without 128-bit arithmetic on the hub's CPU: scale down huge lengths first.
  uint64_t p = total < (1ULL << 56) ? done * 100 / total : done / (total / 100);
  return p > 100 ? 100 : static_cast<int>(p);
}

void reportProgress(int percent, int *last) {
  if (percent != *last) {
    *last = percent;
    if (g_ota.progress != nullptr) {
      g_ota.progress(percent);
    }
  }
}

// The verified head's image of `name`, or null (logged when `why` is given).
const ota_pkg_image_t *verifiedImage(const char *name, const char *why) {
  const ota_pkg_image_t *img = g_ota.verified ? ota_pkg_head_find(&g_ota.head, name) : nullptr;
  if (img == nullptr && why != nullptr) {
    morbex_print(1, "ota_http: %s: no image %s in a verified head", why, name);
  }
  return img;
}

void fillInfo(const ota_pkg_image_t *img, ota_head_info_t *info) {
  std::memset(info, 0, sizeof *info);
  static_assert(sizeof info->name > OTA_PKG_NAME_MAX && sizeof info->version > OTA_PKG_VERSION_MAX);
  std::strcpy(info->name, img->name);
  std::strcpy(info->version, img->version);
  std::memcpy(info->sha256, img->sha256, sizeof info->sha256);
  info->length = img->length;
  info->offset = img->offset;
}

}  // namespace

bool ota_http_is_remote(const char *url) { return std::strstr(url, "http:") != nullptr; }

int ota_http_register_down(ota_http_fetch_t fetch, ota_http_progress_t progress) {
  g_ota.fetch = fetch;
  g_ota.progress = progress;
  g_ota.aborted.store(false);
  return 0;
}

void ota_http_abort() { g_ota.aborted.store(true); }

int ota_http_down_head(const char *url, char *buffer, int size) {
  g_ota.verified = false;
  if (url == nullptr || buffer == nullptr || size < OTA_HTTP_HEAD_MAX) {
    morbex_print(1, "ota_http: down_head needs a URL and a %d-byte buffer", OTA_HTTP_HEAD_MAX);
    return -1;
  }
  std::memset(buffer, 0, static_cast<size_t>(size));
  size_t url_len = std::strlen(url);
  if (url_len == 0 || url_len > static_cast<size_t>(OTA_HTTP_URL_MAX)) {
    morbex_print(1, "ota_http: URL of %zu characters refused (1 to %d)", url_len, OTA_HTTP_URL_MAX);
    return -1;
  }
  source_t src;
  if (sourceOpen(&src, url) != 0) {
    return -1;
  }
  // A short answer may be the package's end or only a short answer: ask for more
  // while the head is still incomplete.
  unsigned char *raw = reinterpret_cast<unsigned char *>(buffer);
  size_t have = 0;
  ota_pkg_head_t head;
  ota_pkg_result r = OTA_PKG_TRUNCATED;
  while (have < static_cast<size_t>(OTA_PKG_HEAD_MAX)) {
    long got = sourceRead(&src, have, raw + have, OTA_PKG_HEAD_MAX - have, true, true);
    if (got <= 0) {
      break;
    }
    have += static_cast<size_t>(got);
    r = ota_pkg_head_parse(buffer, have, &head);
    if (r != OTA_PKG_TRUNCATED || !src.remote) {
      break;
    }
  }
  sourceClose(&src);
  if (r != OTA_PKG_OK) {
    morbex_print(1, "ota_http: head of %s refused: %s", url, ota_pkg_result_text(r));
    std::memset(buffer, 0, static_cast<size_t>(size));
    return -1;
  }
  // The caller sees the head alone, never image bytes behind it.
  std::memset(buffer + head.head_length, 0, static_cast<size_t>(size - head.head_length));

  char why[256];
  const char *key_path = trustedKeyPath();
  EVP_PKEY *key = ota_key_load_public(key_path, why, sizeof why);
  if (key == nullptr) {
    morbex_print(1, "ota_http: no trusted key: %s", why);
    return -1;
  }
  int v = ota_head_verify(key, buffer, &head);
  ota_key_free(key);
  if (v != 0) {
    morbex_print(1, "ota_http: head of %s refused: signature does not hold for %s", url, key_path);
    return -1;
  }
  std::memcpy(g_ota.url, url, url_len + 1);
  std::memcpy(g_ota.head_text, buffer, static_cast<size_t>(head.head_length) + 1);
  g_ota.head = head;
  g_ota.verified = true;
  return 0;
}

int ota_http_head_parse(const char *head, const char *name, ota_head_info_t *info) {
  if (head == nullptr || name == nullptr || info == nullptr) {
    return -1;
  }
  if (!g_ota.verified || std::strncmp(head, g_ota.head_text, OTA_HTTP_HEAD_MAX) != 0) {
    morbex_print(1, "ota_http: head_parse of a head that was not verified refused");
    return -1;
  }
  const ota_pkg_image_t *img = verifiedImage(name, nullptr);
  if (img == nullptr) {
    return -1;
  }
  fillInfo(img, info);
  return 0;
}

int ota_http_set_complete_info(const ota_image_entry_t *entry, ota_head_info_t *info) {
  if (entry == nullptr || info == nullptr) {
    return -1;
  }
  info->prepared = 0;
  const ota_pkg_image_t *img = verifiedImage(info->name, "set_complete_info");
  size_t path_len = strnlen(entry->path, sizeof entry->path);
  if (img == nullptr || path_len == 0 || path_len == sizeof entry->path) {
    if (img != nullptr) {
      morbex_print(1, "ota_http: slot of %s has no usable path", info->name);
    }
    return -1;
  }
  fillInfo(img, info);
  std::memcpy(info->path, entry->path, path_len + 1);

  bool mtd = false;
  if (ota_slot_probe(info->path, &info->capacity, &mtd) != 0) {
    morbex_print(1, "ota_http: slot %s of %s is neither an MTD partition nor a regular file", info->path, img->name);
    return -1;
  }
  if (mtd && img->length > info->capacity) {
    morbex_print(1, "ota_http: image %s of %llu bytes exceeds partition %s of %llu bytes", img->name,
                 static_cast<unsigned long long>(img->length), info->path,
                 static_cast<unsigned long long>(info->capacity));
    return -1;
  }
  if (ota_http_is_remote(g_ota.url) && img->offset + img->length > REMOTE_OFFSET_LIMIT) {
    morbex_print(1, "ota_http: image %s lies beyond 4 GiB of a remote package", img->name);
    return -1;
  }
  info->prepared = 1;
  return 0;
}

int ota_http_down_file(ota_head_info_t *info) {
  if (info == nullptr || info->prepared != 1) {
    morbex_print(1, "ota_http: down_file of an image not bound to a slot refused");
    return -1;
  }
  const ota_pkg_image_t *img = verifiedImage(info->name, "down_file");
  if (img == nullptr || strnlen(info->path, sizeof info->path) == sizeof info->path) {
    return -1;
  }
  source_t src;
  if (sourceOpen(&src, g_ota.url) != 0) {
    return -1;
  }
  ota_slot_t slot;
  if (ota_slot_open(&slot, info->path, img->length) != 0) {
    sourceClose(&src);
    return -1;
  }
  int last = -1;
  reportProgress(0, &last);
  // Remote pieces are gathered from several fetches too: the slot sees whole
  // pages until the image's last piece.
  const size_t piece = SLOT_PIECE;
  uint64_t done = 0;
  int rc = 0;
  while (done < img->length) {
    uint64_t left = img->length - done;
    size_t want = left < piece ? static_cast<size_t>(left) : piece;
    long got = sourceRead(&src, img->offset + done, g_ota.piece, want, left == want, false);
    if (got != static_cast<long>(want)) {
      if (got >= 0) {
        morbex_print(1, "ota_http: package ends %llu bytes into image %s of %llu",
                     static_cast<unsigned long long>(done + static_cast<uint64_t>(got)), img->name,
                     static_cast<unsigned long long>(img->length));
      }
      rc = -1;
      break;
    }
    if (ota_slot_write(&slot, g_ota.piece, want, sizeof g_ota.piece) != 0) {
      rc = -1;
      break;
    }
    done += want;
    // 100 waits for the digest.
    int p = percentOf(done, img->length);
    reportProgress(p == 100 ? 99 : p, &last);
  }
  sourceClose(&src);
  if (rc == 0 && ota_slot_check(&slot, img->length, img->sha256, g_ota.piece, sizeof g_ota.piece) != 0) {
    morbex_print(1, "ota_http: image %s in %s refused", img->name, info->path);
    rc = -1;
  }
  ota_slot_close(&slot);
  if (rc == 0) {
    reportProgress(100, &last);
  }
  return rc;
}
