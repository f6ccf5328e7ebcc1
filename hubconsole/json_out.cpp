/*
 * Builds JSON text by appending to a std::string the caller owns, and writes bytes as hex the same
 * way. The member writers first call json_put_key, which looks only at the last character of out
 * to decide on a comma, then append their value. Strings go through json_put_string, which hands
 * non-ASCII bytes to utf8_length. Braces and brackets are the caller's to write.
 */
#include "json_out.h"

#include <cmath>
#include <cstdio>

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8_length(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  uint32_t min = 0;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  // The mask keeps just the lead byte's payload bits: for n = 3, 0x7F >> 3 is 0x0F, so 0xE2 leaves
  // 2.
  uint32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the end of Unicode: C0 80 decodes to 0,
  // below its min of 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

void json_put_string(std::string &out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      size_t n = utf8_length(s, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        // Steps over one byte only, so a valid character right after a broken lead byte survives:
        // C3 41 gives U+FFFD, then A.
        ++i;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
    }
  }
  out += '"';
}

void json_put_key(std::string &out, std::string_view name) {
  if (!out.empty() && out.back() != '{' && out.back() != '[') out += ',';
  json_put_string(out, name);
  out += ':';
}

void json_put_member(std::string &out, std::string_view name, std::string_view value) {
  json_put_key(out, name);
  json_put_string(out, value);
}

void json_put_number(std::string &out, std::string_view name, double value) {
  json_put_key(out, name);
  // JSON has no way to write NaN or infinity.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f", value);
  out += buf;
}

void json_put_int(std::string &out, std::string_view name, int64_t value) {
  json_put_key(out, name);
  out += std::to_string(value);
}

void json_put_bool(std::string &out, std::string_view name, bool value) {
  json_put_key(out, name);
  out += value ? "true" : "false";
}

void hex_put(std::string &out, const unsigned char *bytes, size_t n, size_t maxBytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  for (size_t i = 0; i < n && i < maxBytes; ++i) {
    if (i > 0) out += ' ';
    out += DIGITS[bytes[i] >> 4];
    out += DIGITS[bytes[i] & 15];
  }
}
