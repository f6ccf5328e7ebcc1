/*
 * Turns a package's text head into a checked ota_pkg_head_t, and lays one out again as text.
 * Parsing walks the lines behind the magic line, hands each image line to parseImage and stops at
 * the signature line; the offsets are checked last, because the head's length is unknown until
 * then. Layout goes the other way and repeats until offsets and head length agree, leaving the
 * signature line to ota_pkg_sig_line. Nothing is kept between calls: the state lives in the
 * caller's head struct.
 */
#include "ota_pkg.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Indexed by the result's numeric value, so a new result needs its text at the same position as in
// the enum. An entry left out at the end would be a null pointer.
constexpr std::array<const char *, OTA_PKG_RESULT_COUNT> RESULT_TEXT = {
    "ok",
    "package ends inside its head",
    "head longer than 1023 bytes",
    "not a package (no \"hubpkg 1\" line)",
    "head line is not NAME VERSION LENGTH OFFSET SHA256",
    "image name is not 1 to 31 of A-Z 0-9 _",
    "image name listed twice",
    "image version is not 1 to 127 printable characters",
    "image length or offset is not a decimal number",
    "image length or offset overflows 64 bits",
    "image begins inside the head",
    "image of no bytes",
    "image digest is not 64 hex digits",
    "more than 16 images",
    "head lists no image",
    "signature line is not \"sig\" and 128 hex digits",
};
static_assert(RESULT_TEXT.size() == OTA_PKG_RESULT_COUNT, "one text per result");

constexpr int FIELD_COUNT = 5;
// UINT64_MAX, 18446744073709551615, has 20 digits. A longer text is therefore a bad number, while
// a 20-digit one that is too large is reported as an overflow.
constexpr int NUMBER_DIGITS_MAX = 20;

bool nameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;  // upper case is refused: one spelling per head, so one signature
}

// Needs exactly 2n digits, high digit first: "a7" gives 10 << 4 | 7 = 167. On a bad digit the
// bytes before it have already been written to `out`.
bool parseHex(std::string_view text, unsigned char *out, size_t n) {
  if (text.size() != 2 * n) {
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    int hi = hexValue(text[2 * i]);
    int lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return false;
    }
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

ota_pkg_result parseNumber(std::string_view text, uint64_t *out) {
  // Leading zeros are refused, so a value has one spelling: "0" passes, "007" does not.
  if (text.empty() || text.size() > NUMBER_DIGITS_MAX || (text.size() > 1 && text[0] == '0')) {
    return OTA_PKG_BAD_NUMBER;
  }
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return OTA_PKG_BAD_NUMBER;
    }
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since the wrapped result could not be told from a good one. With
    // v = 1844674407370955161, d = 5 just reaches UINT64_MAX, while d = 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) {
      return OTA_PKG_OVERFLOW;
    }
    v = v * 10 + d;
  }
  *out = v;
  return OTA_PKG_OK;
}

// Splits a line into exactly FIELD_COUNT fields apart by single spaces.
bool splitFields(std::string_view line, std::array<std::string_view, FIELD_COUNT> *fields) {
  size_t at = 0;
  for (int i = 0; i < FIELD_COUNT; ++i) {
    size_t sp = line.find(' ', at);
    // The first four fields must be followed by a space and the fifth must not. Four fields fail
    // at i = 3, six fail at i = 4.
    if ((sp == std::string_view::npos) != (i == FIELD_COUNT - 1)) {
      return false;
    }
    std::string_view f = line.substr(at, sp == std::string_view::npos ? std::string_view::npos : sp - at);
    // Two spaces in a row, or one at the start or end of the line, show up as an empty field.
    if (f.empty()) {
      return false;
    }
    (*fields)[static_cast<size_t>(i)] = f;
    at = sp + 1;
  }
  return true;
}

// Fills the first free entry of `head` and counts it as the very last step, so a refused line
// leaves `count` as it was.
ota_pkg_result parseImage(std::string_view line, ota_pkg_head_t *head) {
  std::array<std::string_view, FIELD_COUNT> f;
  if (!splitFields(line, &f)) {
    return OTA_PKG_BAD_LINE;
  }
  // Must come before the entry's address is used: with 16 images, images[count] lies past the
  // array.
  if (head->count == OTA_PKG_IMAGES_MAX) {
    return OTA_PKG_TOO_MANY;
  }
  ota_pkg_image_t *img = &head->images[head->count];
  // The zeros also end the strings: at most 31 bytes go into the 32-byte name and at most 127 into
  // the 128-byte version, so the copies need no NUL of their own.
  std::memset(img, 0, sizeof *img);
  if (f[0].size() > OTA_PKG_NAME_MAX) {
    return OTA_PKG_BAD_NAME;
  }
  std::memcpy(img->name, f[0].data(), f[0].size());
  if (ota_pkg_result r = ota_pkg_check_name(img->name); r != OTA_PKG_OK) {
    return r;
  }
  if (f[1].size() > OTA_PKG_VERSION_MAX) {
    return OTA_PKG_BAD_VERSION;
  }
  std::memcpy(img->version, f[1].data(), f[1].size());
  if (ota_pkg_result r = ota_pkg_check_version(img->version); r != OTA_PKG_OK) {
    return r;
  }
  if (ota_pkg_result r = parseNumber(f[2], &img->length); r != OTA_PKG_OK) {
    return r;
  }
  if (ota_pkg_result r = parseNumber(f[3], &img->offset); r != OTA_PKG_OK) {
    return r;
  }
  if (img->length == 0) {
    return OTA_PKG_EMPTY_IMAGE;
  }
  // Keeps offset + length within 64 bits, so code that computes an image's end from a parsed head
  // does not wrap.
  if (img->offset > UINT64_MAX - img->length) {
    return OTA_PKG_OVERFLOW;
  }
  if (!parseHex(f[4], img->sha256, OTA_PKG_DIGEST_BYTES)) {
    return OTA_PKG_BAD_DIGEST;
  }
  // The new entry is not counted yet, so the search sees the earlier images and not this one.
  if (ota_pkg_head_find(head, img->name) != nullptr) {
    return OTA_PKG_DUPLICATE;
  }
  ++head->count;
  return OTA_PKG_OK;
}

}  // namespace

const char *ota_pkg_result_text(ota_pkg_result result) {
  if (result < 0 || result >= OTA_PKG_RESULT_COUNT) {
    return "unknown";
  }
  return RESULT_TEXT[static_cast<size_t>(result)];
}

ota_pkg_result ota_pkg_check_name(const char *name) {
  size_t n = std::strlen(name);
  if (n == 0 || n > OTA_PKG_NAME_MAX) {
    return OTA_PKG_BAD_NAME;
  }
  for (size_t i = 0; i < n; ++i) {
    if (!nameChar(name[i])) {
      return OTA_PKG_BAD_NAME;
    }
  }
  return OTA_PKG_OK;
}

ota_pkg_result ota_pkg_check_version(const char *version) {
  size_t n = std::strlen(version);
  if (n == 0 || n > OTA_PKG_VERSION_MAX) {
    return OTA_PKG_BAD_VERSION;
  }
  for (size_t i = 0; i < n; ++i) {
    // Space is refused because it separates the head's fields. Bytes from 0x80 up fail one of the
    // two tests whether char is signed or not.
    if (version[i] <= ' ' || version[i] > '~') {
      return OTA_PKG_BAD_VERSION;
    }
  }
  return OTA_PKG_OK;
}

ota_pkg_result ota_pkg_head_parse(const char *bytes, size_t size, ota_pkg_head_t *head) {
  std::memset(head, 0, sizeof *head);
  // Only the first OTA_PKG_HEAD_MAX bytes can belong to a head.
  const bool capped = size >= static_cast<size_t>(OTA_PKG_HEAD_MAX);
  std::string_view all(bytes, capped ? static_cast<size_t>(OTA_PKG_HEAD_MAX) : size);
  // Running out of bytes means different things: with 500 bytes the rest may still come, with 1023
  // or more no valid head can follow.
  const ota_pkg_result ended = capped ? OTA_PKG_TOO_LONG : OTA_PKG_TRUNCATED;

  std::string_view magic(OTA_PKG_MAGIC);
  if (all.substr(0, magic.size()) != magic) {
    // Input too short to hold the magic line counts as truncated while it still agrees with it:
    // "hub" is truncated, "hux" is not a package. Empty input is truncated too.
    return all.size() < magic.size() && magic.substr(0, all.size()) == all ? ended : OTA_PKG_BAD_MAGIC;
  }
  size_t at = magic.size();
  for (;;) {
    size_t nl = all.find('\n', at);
    if (nl == std::string_view::npos) {
      return ended;
    }
    std::string_view line = all.substr(at, nl - at);
    // An image line cannot be mistaken for this one, as image names have no lower-case letters.
    if (line.substr(0, std::strlen(OTA_PKG_SIG_TAG)) == OTA_PKG_SIG_TAG) {
      if (!parseHex(line.substr(std::strlen(OTA_PKG_SIG_TAG)), head->sig, OTA_PKG_SIG_BYTES)) {
        return OTA_PKG_BAD_SIG;
      }
      if (head->count == 0) {
        return OTA_PKG_NO_IMAGE;
      }
      // `at` is the start of the signature line, so the signature covers the magic and image lines
      // but not itself. Both lengths fit an int, being at most 1023.
      head->signed_length = static_cast<int>(at);
      head->head_length = static_cast<int>(nl + 1);
      break;
    }
    if (ota_pkg_result r = parseImage(line, head); r != OTA_PKG_OK) {
      return r;
    }
    at = nl + 1;
  }
  for (int i = 0; i < head->count; ++i) {
    if (head->images[i].offset < static_cast<uint64_t>(head->head_length)) {
      return OTA_PKG_BAD_OFFSET;
    }
  }
  return OTA_PKG_OK;
}

const ota_pkg_image_t *ota_pkg_head_find(const ota_pkg_head_t *head, const char *name) {
  for (int i = 0; i < head->count; ++i) {
    if (std::strcmp(head->images[i].name, name) == 0) {
      return &head->images[i];
    }
  }
  return nullptr;
}

void ota_pkg_hex(const unsigned char *bytes, size_t n, char *out) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = DIGITS[bytes[i] >> 4];
    out[2 * i + 1] = DIGITS[bytes[i] & 0xf];
  }
  out[2 * n] = '\0';
}

// Returns snprintf's count, 4 + 128 + 1 = 133, even when `size` is too small and the line was cut.
int ota_pkg_sig_line(const unsigned char sig[OTA_PKG_SIG_BYTES], char *out, size_t size) {
  char hex[2 * OTA_PKG_SIG_BYTES + 1];
  ota_pkg_hex(sig, OTA_PKG_SIG_BYTES, hex);
  return std::snprintf(out, size, "%s%s\n", OTA_PKG_SIG_TAG, hex);
}

// Names and versions go in as they stand, so they should have passed the check functions: a space
// in one would give a line the parser refuses. The offsets in `head` may have changed even when
// this fails; `out` is written on success alone.
ota_pkg_result ota_pkg_head_layout(ota_pkg_head_t *head, char *out, size_t size) {
  if (head->count <= 0) {
    return OTA_PKG_NO_IMAGE;
  }
  if (head->count > OTA_PKG_IMAGES_MAX) {
    return OTA_PKG_TOO_MANY;
  }
  // The 4 is the length of OTA_PKG_SIG_TAG and must change with it.
  constexpr int SIG_LINE = 4 + 2 * OTA_PKG_SIG_BYTES + 1;
  // The offsets' digits change the head's length, which moves the offsets: a few
  // rounds settle it, as the length only grows.
  uint64_t start = 0;
  // For one image "A", version "1", 5 bytes long: offset 0 gives 82 bytes of text and a head of
  // 215; offset 215 has two more digits, so 84 and 217; offset 217 gives 217 again, and the loop
  // ends.
  for (int round = 0; round < 8; ++round) {
    uint64_t at = start;
    for (int i = 0; i < head->count; ++i) {
      ota_pkg_image_t *img = &head->images[i];
      if (img->length == 0) {
        return OTA_PKG_EMPTY_IMAGE;
      }
      if (at > UINT64_MAX - img->length) {
        return OTA_PKG_OVERFLOW;
      }
      img->offset = at;
      at += img->length;
    }
    char text[OTA_PKG_HEAD_MAX + 1];
    int n = std::snprintf(text, sizeof text, "%s", OTA_PKG_MAGIC);
    // snprintf returns the length it wanted, so `n` can pass the buffer's end. The loop must stop
    // then, or text + n would point outside.
    for (int i = 0; i < head->count && n < OTA_PKG_HEAD_MAX; ++i) {
      const ota_pkg_image_t *img = &head->images[i];
      char hex[2 * OTA_PKG_DIGEST_BYTES + 1];
      ota_pkg_hex(img->sha256, OTA_PKG_DIGEST_BYTES, hex);
      n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "%s %s %llu %llu %s\n", img->name,
                         img->version, static_cast<unsigned long long>(img->length),
                         static_cast<unsigned long long>(img->offset), hex);
    }
    if (n + SIG_LINE > OTA_PKG_HEAD_MAX || static_cast<size_t>(n) >= size) {
      return OTA_PKG_TOO_LONG;
    }
    // The offsets in `text` were computed from `start`, so the text is right once the head it
    // makes has that same length.
    if (static_cast<uint64_t>(n + SIG_LINE) == start) {
      std::memcpy(out, text, static_cast<size_t>(n) + 1);
      head->signed_length = n;
      head->head_length = n + SIG_LINE;
      return OTA_PKG_OK;
    }
    start = static_cast<uint64_t>(n + SIG_LINE);
  }
  return OTA_PKG_TOO_LONG;
}
