// Package head: the one parser and formatter of the signed text head that opens
// every update package (format in platform/ota/README.md). Shared by the download
// library and hubpkg. Parsing takes untrusted bytes and only checks the syntax and
// the bounds; whether the head is signed by the trusted key is ota_sign.h's job.
#pragma once

#include <cstddef>
#include <cstdint>

// Head text bytes; with its NUL it fills the download library's 1024-byte buffer.
inline constexpr int OTA_PKG_HEAD_MAX = 1023;
inline constexpr int OTA_PKG_IMAGES_MAX = 16;
inline constexpr int OTA_PKG_NAME_MAX = 31;
inline constexpr int OTA_PKG_VERSION_MAX = 127;
inline constexpr int OTA_PKG_DIGEST_BYTES = 32;
inline constexpr int OTA_PKG_SIG_BYTES = 64;
inline constexpr const char *OTA_PKG_MAGIC = "hubpkg 1\n";
inline constexpr const char *OTA_PKG_SIG_TAG = "sig ";

struct ota_pkg_image_t {
  char name[OTA_PKG_NAME_MAX + 1];
  char version[OTA_PKG_VERSION_MAX + 1];
  uint64_t length;
  uint64_t offset;
  unsigned char sha256[OTA_PKG_DIGEST_BYTES];
};

struct ota_pkg_head_t {
  int count;
  ota_pkg_image_t images[OTA_PKG_IMAGES_MAX];
  int signed_length;  // head bytes the signature covers (up to "sig ")
  int head_length;    // head bytes including the signature line's "\n"
  unsigned char sig[OTA_PKG_SIG_BYTES];
};

// Results in the order of ota_pkg_result_text's table.
enum ota_pkg_result : int {
  OTA_PKG_OK = 0,
  OTA_PKG_TRUNCATED,  // the bytes end before the head does
  OTA_PKG_TOO_LONG,   // no signature line within OTA_PKG_HEAD_MAX bytes
  OTA_PKG_BAD_MAGIC,
  OTA_PKG_BAD_LINE,  // not five fields apart by single spaces
  OTA_PKG_BAD_NAME,
  OTA_PKG_DUPLICATE,
  OTA_PKG_BAD_VERSION,
  OTA_PKG_BAD_NUMBER,
  OTA_PKG_OVERFLOW,    // a number or offset + length beyond 64 bits
  OTA_PKG_BAD_OFFSET,  // an image that begins inside the head
  OTA_PKG_EMPTY_IMAGE,
  OTA_PKG_BAD_DIGEST,
  OTA_PKG_TOO_MANY,
  OTA_PKG_NO_IMAGE,
  OTA_PKG_BAD_SIG,  // the signature line's syntax
  OTA_PKG_RESULT_COUNT,
};

const char *ota_pkg_result_text(ota_pkg_result result);

// Parse the head at the start of `bytes` (`size` bytes of the package, possibly
// more than the head). On OTA_PKG_OK `head` holds it; otherwise its content is
// unspecified.
ota_pkg_result ota_pkg_head_parse(const char *bytes, size_t size, ota_pkg_head_t *head);

// The image named `name`, or null.
const ota_pkg_image_t *ota_pkg_head_find(const ota_pkg_head_t *head, const char *name);

// Checks one would-be head field (for hubpkg's arguments): OTA_PKG_OK or the reason.
ota_pkg_result ota_pkg_check_name(const char *name);
ota_pkg_result ota_pkg_check_version(const char *version);

// Lay out `head` (names, versions, lengths, digests, count set): give each image its
// offset, the images one after the other right behind the head, and write the text
// the signature covers into `out`. Sets signed_length and head_length (the head with
// its signature line). OTA_PKG_TOO_LONG when the head would not fit.
ota_pkg_result ota_pkg_head_layout(ota_pkg_head_t *head, char *out, size_t size);

// The signature line for `sig` ("sig " + hex + "\n") into `out`; its length.
int ota_pkg_sig_line(const unsigned char sig[OTA_PKG_SIG_BYTES], char *out, size_t size);

// Lower-case hex of `n` bytes into `out` (2n + 1 bytes).
void ota_pkg_hex(const unsigned char *bytes, size_t n, char *out);
