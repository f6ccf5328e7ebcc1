// Download library of the update manager: fetches a signed update package, from a
// local file or, for a URL that contains "http:", piece by piece through a fetch
// function (the co-processor channel), and writes its images into their slots.
//
// Package: a signed text head of at most OTA_HTTP_HEAD_MAX bytes (format in
// platform/ota/README.md, parser in ota_pkg.h) followed by the images. Nothing is
// trusted before the head's Ed25519 signature holds against the key in the PEM file
// named by HUB_OTA_PUBKEY (default OTA_HTTP_PUBKEY_DEFAULT); an image counts as
// written only once the SHA-256 of what its slot holds equals the head's digest.
//
// Order of calls for one update, all from one thread (the download thread):
//   ota_http_register_down(fetch or null, progress)
//   ota_http_down_head(url, head, OTA_HTTP_HEAD_MAX)     fetch, check the signature
//   per slot: ota_http_head_parse(head, name, &info)      find the image in the head
//             ota_http_set_complete_info(&entry, &info)   bind it to its slot's path
//   per slot: ota_http_down_file(&info)                   write, read back, digest
// Every call returns 0 on success and -1 on failure, with a log line that says why
// (morbex_print, level 1). A failed call leaves no slot half-trusted: down_file
// returns 0 only when the slot holds the image exactly.
//
// ota_http_abort() may be called from any thread; the library's state is otherwise
// owned by the thread that makes the calls above.
#pragma once

#include <cstddef>
#include <cstdint>

// Head buffer of ota_http_down_head: the head text and its terminating NUL.
inline constexpr int OTA_HTTP_HEAD_MAX = 1024;
// Most bytes the library asks the fetch function for in one call.
inline constexpr int OTA_HTTP_PIECE_MAX = 2048;
// Longest URL (or local path) accepted: what the co-processor channel can carry.
inline constexpr int OTA_HTTP_URL_MAX = 485;
inline constexpr const char *OTA_HTTP_PUBKEY_ENV = "HUB_OTA_PUBKEY";
inline constexpr const char *OTA_HTTP_PUBKEY_DEFAULT = "/etc/hub/ota-pub.pem";

// Fetch kinds the library passes: the first call of a transfer (a head or one image),
// a following piece, the transfer's last piece.
enum ota_http_fetch_kind : int {
  OTA_HTTP_FETCH_FIRST = 0,
  OTA_HTTP_FETCH_NEXT = 1,
  OTA_HTTP_FETCH_LAST = 2,
};

// Fetch function (the co-processor channel): fill `destination` with `length` bytes
// of the package at URL `url` from byte `offset` on. `unused` is always 0. Returns
// the count of data bytes that came (at most `length`; the library asks again for the
// rest of a short answer), or 0 (or less) when none came or the peer answered with an
// error: the library then fails the transfer. Called on the download thread.
typedef int (*ota_http_fetch_t)(const char *url, unsigned char *destination, uint32_t offset, uint32_t unused,
                                uint16_t length, int kind);
// Progress function: percent 0 ... 100 of the image being written, once per change;
// 100 only after the image's digest held.
typedef void (*ota_http_progress_t)(int percent);

// Slot of the update manager's partition table: where an image goes.
struct ota_image_entry_t {
  char path[128];     // partition device or file written
  char name[128];     // image name in the package head
  char version[128];  // version expected in the slot
};
static_assert(sizeof(ota_image_entry_t) == 384, "image entry layout");

// What the library knows of one image of the head, filled by ota_http_head_parse and
// ota_http_set_complete_info. The update manager reads `version` and `length` only.
struct ota_head_info_t {
  char name[64];   // head name
  char path[128];  // slot path, from ota_http_set_complete_info
  unsigned char sha256[32];
  int32_t prepared;  // 1 once bound to a slot that can hold the image
  unsigned char reserved0[63];
  char version[128];  // byte 291: the image's version text
  unsigned char reserved1[13];
  uint64_t length;    // byte 432: image bytes
  uint64_t offset;    // byte of the package where the image begins
  uint64_t capacity;  // the slot's size, 0 when it is a file of any size
  unsigned char reserved2[48];
};
static_assert(sizeof(ota_head_info_t) == 504, "head-info layout");
static_assert(offsetof(ota_head_info_t, version) == 291, "head-info version");
static_assert(offsetof(ota_head_info_t, length) == 432, "head-info length");

// True when url is fetched piece by piece through the fetch function (it contains
// "http:"); false for a local path.
bool ota_http_is_remote(const char *url);

// Set the fetch function (null: URLs are local paths only) and the progress
// function (may be null) for the following calls; clears an earlier abort.
int ota_http_register_down(ota_http_fetch_t fetch, ota_http_progress_t progress);

// Read the package head of `url` into `buffer` (`size` >= OTA_HTTP_HEAD_MAX) as a
// NUL-terminated text and check its signature with the trusted key. Refused: a head
// that does not end within OTA_HTTP_HEAD_MAX - 1 bytes, does not parse, or whose
// signature fails. The verified head is remembered for the calls below.
int ota_http_down_head(const char *url, char *buffer, int size);

// 0 when `head` (the text that ota_http_down_head verified) lists image `name`;
// `info` then holds its name, version, length, offset and digest (prepared = 0).
int ota_http_head_parse(const char *head, const char *name, ota_head_info_t *info);

// Bind the image of `info` to the slot `entry`: its path, and the slot's capacity
// (an MTD partition's size). -1 when the image cannot fit the slot; `info` then
// stays unprepared and ota_http_down_file refuses it.
int ota_http_set_complete_info(const ota_image_entry_t *entry, ota_head_info_t *info);

// Write the image into its slot (MTD: erase, then write; else a regular file from
// its start, cut to the image's length), read it back and check its SHA-256. -1 on
// any failure: short or failed fetch, truncated package, write error, digest.
int ota_http_down_file(ota_head_info_t *info);

// Make the running call (and every later one until ota_http_register_down) fail at
// its next piece. For cancelling a download from another thread: wait for the
// aborted thread's call to return before the next update registers again, since
// registering clears the abort and the library holds one download's state.
void ota_http_abort();
