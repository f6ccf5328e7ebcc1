/*
 * Writes bytes as upper-case hex pairs and reads such text back; parseHex refuses the dots hexOf
 * adds to a shortened list.
 */
#include "hex_text.h"

#include <cstdio>

namespace simhex {

std::string hexOf(const uint8_t *p, size_t n, size_t max) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n && i < max; ++i) {
    snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
    s += b;
  }
  if (n > max) {
    s += " ...";
  }
  return s;
}

bool parseHex(const std::string &text, std::vector<uint8_t> *out) {
  out->clear();
  // Holds the first digit of a pair, or -1 between pairs. Separators leave it alone, so "A 5"
  // reads as A5.
  int nib = -1;
  for (char c : text) {
    int v = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (v < 0) {
      if (c == ' ' || c == ':' || c == '-' || c == '\t' || c == '\r' || c == '\n') {
        continue;
      }
      return false;
    }
    if (nib < 0) {
      nib = v;
    } else {
      out->push_back(static_cast<uint8_t>(nib << 4 | v));
      nib = -1;
    }
  }
  return nib < 0;
}

}  // namespace simhex
