// String helpers and the shared text ring.
#include "util/str.h"

#include <cctype>

namespace {

char shared[SHARE_SIZE];
uint32_t sharedInd = 0;

inline unsigned char fold(char c) { return static_cast<unsigned char>(tolower(static_cast<unsigned char>(c))); }

template <bool FoldCase>
const char *searchBounded(const char *str, const char *pattern, int32_t len) {
  if (str == nullptr || pattern == nullptr) return nullptr;
  if (pattern[0] == '\0') return str;
  auto same = [](char a, char b) { return FoldCase ? fold(a) == fold(b) : a == b; };
  // len bounds the start position only; the match may run past it.
  for (int32_t i = 0; str[i] != '\0' && i < len; i++) {
    if (!same(str[i], pattern[0])) continue;
    int32_t k = 1;
    while (pattern[k] != '\0' && same(str[i + k], pattern[k])) k++;
    if (pattern[k] == '\0') return str + i;
  }
  return nullptr;
}

}  // namespace

char *getShare_H(uint32_t size) {
  if (size > SHARE_MAX_SLOT) return nullptr;
  uint32_t begin = sharedInd;
  sharedInd += size;
  // A slot ending exactly at the end of the ring also starts over, so the
  // fill position always stays inside the array.
  if (sharedInd >= SHARE_SIZE) {
    begin = 0;
    sharedInd = size;
  }
  shared[begin] = '\0';
  return shared + begin;
}

void retShare_H(char *p, uint32_t n) {
  if (p == nullptr || n > sharedInd) return;
  if (p + n == shared + sharedInd) sharedInd -= n;
}

const char *strnstr_h(const char *str, const char *pattern, int32_t len) {
  return searchBounded<false>(str, pattern, len);
}

const char *strncasestr(const char *str, const char *pattern, int32_t len) {
  return searchBounded<true>(str, pattern, len);
}

#if defined(__GLIBC__) && defined(__USE_GNU) && defined(__CORRECT_ISO_CPP_STRING_H_PROTO)
// glibc declares C++ overloads bound to the C symbol; defining the const
// overload provides that symbol.
const char *strcasestr(const char *str, const char *pattern) noexcept { return strncasestr(str, pattern, 0x7fffffff); }
#else
extern "C" char *strcasestr(const char *str, const char *pattern) {
  return const_cast<char *>(strncasestr(str, pattern, 0x7fffffff));
}
#endif

int levenshtein(const char *a, const char *b) {
  constexpr uint32_t kMaxLen = 128;
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  uint32_t m = static_cast<uint32_t>(strnlen(a, kMaxLen));
  uint32_t n = static_cast<uint32_t>(strnlen(b, kMaxLen));
  char *slot = getShare_H(m + 1);
  // Row entries are bytes: with both lengths capped at 128 every distance fits.
  auto *d = reinterpret_cast<unsigned char *>(slot);
  for (uint32_t k = 1; k <= m; k++) d[k] = static_cast<unsigned char>(k);
  for (uint32_t i = 1; i <= n; i++) {
    unsigned diag = d[0];
    d[0] = static_cast<unsigned char>(i);
    for (uint32_t k = 1; k <= m; k++) {
      unsigned up = d[k];
      unsigned best = up + 1;
      if (d[k - 1] + 1u < best) best = d[k - 1] + 1u;
      unsigned subst = diag + (a[k - 1] == b[i - 1] ? 0u : 1u);
      if (subst < best) best = subst;
      d[k] = static_cast<unsigned char>(best);
      diag = up;
    }
  }
  int result = d[m];
  retShare_H(slot, m + 1);
  return result;
}

const char *camelCaseToReadable(const char *str) {
  constexpr int kMaxOut = READABLE_SLOT_SIZE - 1;
  char *out = getShare_H(READABLE_SLOT_SIZE);
  int n = 0;
  for (const char *p = str; p != nullptr && *p != '\0' && n < kMaxOut; p++) {
    auto c = static_cast<unsigned char>(p[0]);
    auto next = static_cast<unsigned char>(p[1]);
    out[n++] = static_cast<char>(toupper(c));
    if (islower(c) && isupper(next) && n < kMaxOut) out[n++] = ' ';
  }
  out[n] = '\0';
  retShare_H(out + n + 1, static_cast<uint32_t>(READABLE_SLOT_SIZE - n - 1));
  return out;
}

const char *pascalCaseToReadable(const char *str) { return camelCaseToReadable(str); }
