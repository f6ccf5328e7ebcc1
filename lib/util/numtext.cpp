// Integer and fixed-point text conversion.
#include "util/numtext.h"

#include "util/str.h"

#include <array>
#include <cctype>
#include <cstring>

// The writers are the message path's hot spot: their helpers are forced
// inline even in size-optimised builds, where they would stay calls.
#define NUMTEXT_INLINE inline __attribute__((always_inline))

namespace {

// Entry n, two characters at index 2 * n, holds n as tens and units, so 47 is '4' at index 94 and
// '7' at 95. The table is built at compile time. Both characters are always filled in, so 5 is
// stored as "05" and the short writers have to skip the zero themselves.
constexpr std::array<char, 200> kDecPairs = [] {
  std::array<char, 200> t{};
  for (size_t n = 0; n < 100; n++) {
    t[2 * n] = static_cast<char>('0' + n / 10);
    t[2 * n + 1] = static_cast<char>('0' + n % 10);
  }
  return t;
}();

// Same layout for a byte value: 0x1F sits at index 62 as "1F". The letters are upper case because
// they come straight from digits.
constexpr std::array<char, 512> kHexPairs = [] {
  constexpr char digits[] = "0123456789ABCDEF";
  std::array<char, 512> t{};
  for (size_t n = 0; n < 256; n++) {
    t[2 * n] = digits[n >> 4];
    t[2 * n + 1] = digits[n & 15];
  }
  return t;
}();

// n must be below 100, since the index is not checked. Returning the advanced pointer lets the
// writers chain their pieces from left to right without knowing the total length first.
NUMTEXT_INLINE char *pair(char *p, const std::array<char, 200> &t, uint32_t n) {
  memcpy(p, &t[2 * n], 2);
  return p + 2;
}

NUMTEXT_INLINE char *hexPair(char *p, uint32_t byte) {
  memcpy(p, &kHexPairs[2 * byte], 2);
  return p + 2;
}

// 1 to 4 digits of v < 10000, no leading zeros.
NUMTEXT_INLINE char *dec4Short(char *p, uint32_t v) {
  // The tests below compare the whole of v, not the single digit, so inner zeros survive: 305
  // splits into 3 and 5, skips the thousands, then writes '3', '0' and '5'. The last digit is
  // written unconditionally, which makes 0 come out as "0".
  const uint32_t d1 = v / 100, d2 = v % 100;
  if (v >= 1000) *p++ = kDecPairs[2 * d1];
  if (v >= 100) *p++ = kDecPairs[2 * d1 + 1];
  if (v >= 10) *p++ = kDecPairs[2 * d2];
  *p++ = kDecPairs[2 * d2 + 1];
  return p;
}

// Exactly 4 digits of v < 10000.
NUMTEXT_INLINE char *dec4Full(char *p, uint32_t v) {
  p = pair(p, kDecPairs, v / 100);
  return pair(p, kDecPairs, v % 100);
}

// Exactly 8 digits of v < 100000000.
NUMTEXT_INLINE char *dec8Full(char *p, uint32_t v) {
  // Both halves keep their zeros: 12345 splits into 1 and 2345 and gives "00012345".
  p = dec4Full(p, v / 10000);
  return dec4Full(p, v % 10000);
}

// 1 to 8 digits of v < 100000000, no leading zeros.
NUMTEXT_INLINE char *dec8Short(char *p, uint32_t v) {
  if (v < 10000) return dec4Short(p, v);
  // The upper half is 1 to 9999 here, so it starts without zeros, while the lower half has to keep
  // them: 1230045 becomes "123" and "0045".
  p = dec4Short(p, v / 10000);
  return dec4Full(p, v % 10000);
}

NUMTEXT_INLINE char *decU32(char *p, uint32_t v) {
  if (v < 100000000) return dec8Short(p, v);
  // The part above 10^8 is 1 to 42.
  const uint32_t a = v / 100000000;
  // The remainder needs all eight digits, zeros included. For 4294967295, a is 42 and v becomes
  // 94967295.
  v %= 100000000;
  if (a >= 10)
    p = pair(p, kDecPairs, a);
  else
    *p++ = static_cast<char>('0' + a);
  return dec8Full(p, v);
}

NUMTEXT_INLINE char *decU64(char *p, uint64_t v) {
  if (v < 100000000) return dec8Short(p, static_cast<uint32_t>(v));
  // Below 10^16 the quotient by 10^8 is itself below 10^8, which is the range dec8Short requires.
  if (v < 10000000000000000ull) {
    p = dec8Short(p, static_cast<uint32_t>(v / 100000000));
    return dec8Full(p, static_cast<uint32_t>(v % 100000000));
  }
  // The part above 10^16 is 1 to 1844.
  p = dec4Short(p, static_cast<uint32_t>(v / 10000000000000000ull));
  // What is left is below 10^16 and splits into two full groups of eight: 18446744073709551615 is
  // written as 1844, 67440737 and 09551615.
  v %= 10000000000000000ull;
  p = dec8Full(p, static_cast<uint32_t>(v / 100000000));
  return dec8Full(p, static_cast<uint32_t>(v % 100000000));
}

// Leading byte: one digit when below 10, else two.
NUMTEXT_INLINE char *hexLead(char *p, uint32_t byte) {
  if (byte < 10) {
    *p++ = static_cast<char>('0' + byte);
    return p;
  }
  return hexPair(p, byte);
}

// Picks the branch by the number of significant bytes, so the leading byte is zero only when v
// itself is 0. 0x1F203 has the bytes 01, F2 and 03; the first shrinks to "1" and the others stay
// two digits wide, giving "1F203".
NUMTEXT_INLINE char *hexU32(char *p, uint32_t v) {
  if (v < 0x100u) return hexLead(p, v);
  if (v < 0x10000u) {
    p = hexLead(p, v >> 8);
    return hexPair(p, v & 0xFF);
  }
  if (v < 0x1000000u) {
    p = hexLead(p, v >> 16);
    p = hexPair(p, (v >> 8) & 0xFF);
    return hexPair(p, v & 0xFF);
  }
  p = hexLead(p, v >> 24);
  p = hexPair(p, (v >> 16) & 0xFF);
  p = hexPair(p, (v >> 8) & 0xFF);
  return hexPair(p, v & 0xFF);
}

NUMTEXT_INLINE char *hex8Full(char *p, uint32_t v) {
  p = hexPair(p, v >> 24);
  p = hexPair(p, (v >> 16) & 0xFF);
  p = hexPair(p, (v >> 8) & 0xFF);
  return hexPair(p, v & 0xFF);
}

// Once the high half has been written, the low half must keep its zeros: 0x100000002 gives "1"
// followed by "00000002".
NUMTEXT_INLINE char *hexU64(char *p, uint64_t v) {
  const auto hi = static_cast<uint32_t>(v >> 32);
  if (hi == 0) return hexU32(p, static_cast<uint32_t>(v));
  p = hexU32(p, hi);
  return hex8Full(p, static_cast<uint32_t>(v));
}

// end points just past the last character, so out needs one more byte there for the terminator,
// which the returned length leaves out.
NUMTEXT_INLINE int finish(char *out, char *end) {
  *end = '\0';
  return static_cast<int>(end - out);
}

// Magnitudes in unsigned arithmetic so the most negative value is exact.
inline uint32_t magnitude(int32_t v) { return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v); }
// Converting to unsigned before negating matters: negating INT64_MIN as a signed value would
// overflow, whereas here it yields 2^63.
inline uint64_t magnitude(int64_t v) { return v < 0 ? 0ull - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

// Places the point into the c digits at out[start..start+c) and terminates.
// Returns the bytes written from out, terminator included.
int placePoint(char *out, int start, int c, int decimals) {
  char *digits = out + start;
  // With no decimals the digits stay as they are, and a negative count is treated like 0.
  if (decimals <= 0) {
    digits[c] = '\0';
    return start + c + 1;
  }
  // At least one digit stays ahead of the point. For 12345 with 2 decimals, c is 5: "45" moves
  // from index 3 to 4, the point goes to index 3 and the new terminator to index 6. The old
  // terminator at index 5 is overwritten by the move, and the ranges can overlap, hence memmove.
  if (decimals < c) {
    memmove(digits + c - decimals + 1, digits + c - decimals, static_cast<size_t>(decimals));
    digits[c - decimals] = '.';
    digits[c + 1] = '\0';
    return start + c + 2;
  }
  // "0." and decimals - c zeros ahead of the digits.
  const int shift = decimals - c + 2;
  // The digits must move before the prefix is written over their old place. For 5 with 3 decimals,
  // shift is 4: '5' goes to index 4, then "0." and two zeros fill the front, giving "0.005". When
  // decimals equals c no zeros are added, so 45 with 2 gives "0.45".
  memmove(digits + shift, digits, static_cast<size_t>(c));
  digits[0] = '0';
  digits[1] = '.';
  memset(digits + 2, '0', static_cast<size_t>(decimals - c));
  digits[shift + c] = '\0';
  return start + shift + c + 1;
}

// Writes the plain digits straight into out and lets placePoint open the gap in place, so out must
// already have room for the finished text. The width of U selects the integer writer.
template <typename U>
int unsignedFloat(U value, int decimals, int plus, char *out) {
  int start = 0;
  if (plus) out[start++] = '+';
  const int c = sizeof(U) == 8 ? Branchlut_u64ToStr(value, out + start)
                               : Branchlut_u32ToStr(static_cast<uint32_t>(value), out + start);
  return placePoint(out, start, c, decimals);
}

template <typename S>
int signedFloat(S value, int decimals, int plus, char *out) {
  if (value >= 0) return unsignedFloat(magnitude(value), decimals, plus, out);
  // Forcing plus to 1 reserves the first byte for a sign, which is then replaced: -15 with 1
  // decimal is first "+1.5", then "-1.5". The count stays right because both signs take one byte.
  const int n = unsignedFloat(magnitude(value), decimals, 1, out);
  out[0] = '-';
  return n;
}

// Takes a slot, lets write() fill it and gives back what it did not use.
template <typename Write>
const char *inRing(uint32_t size, Write write) {
  // size must cover the text and its terminator, because the subtraction below is unsigned. A
  // refused slot yields a literal "" outside the ring.
  char *slot = getShare_H(size);
  if (slot == nullptr) return "";
  const int len = write(slot);
  // The terminator stays in the slot: a four-character text in a 32-byte slot gives back 27 bytes.
  // retShare_H accepts them only if they end at the ring's fill position, so write must not take a
  // slot of its own.
  retShare_H(slot + len + 1, size - static_cast<uint32_t>(len) - 1);
  return slot;
}

// Float slots grow beyond their usual size only for long runs of decimals.
uint32_t floatSlot(uint32_t base, int decimals) {
  if (decimals < 0) return base;
  // The four extra bytes are the sign, the leading zero, the point and the terminator. Widening
  // first keeps a decimals near INT_MAX from overflowing. 28 decimals still fit a 32-byte slot,
  // while 30 need 34 bytes.
  const auto need = static_cast<uint64_t>(decimals) + 4;
  if (need > SHARE_MAX_SLOT) return SHARE_MAX_SLOT + 1;  // refused by getShare_H
  return need > base ? static_cast<uint32_t>(need) : base;
}

}  // namespace

int Branchlut_u32ToStr(uint32_t value, char *out) { return finish(out, decU32(out, value)); }
int Branchlut_u64ToStr(uint64_t value, char *out) { return finish(out, decU64(out, value)); }
int Branchlut16_u32ToStr(uint32_t value, char *out) { return finish(out, hexU32(out, value)); }
int Branchlut16_u64ToStr(uint64_t value, char *out) { return finish(out, hexU64(out, value)); }

int Branchlut_i32ToStr(int32_t value, char *out) {
  if (value >= 0) return Branchlut_u32ToStr(static_cast<uint32_t>(value), out);
  *out = '-';
  // The added 1 counts the '-', which the unsigned writer does not see.
  return Branchlut_u32ToStr(magnitude(value), out + 1) + 1;
}

int Branchlut_i64ToStr(int64_t value, char *out) {
  if (value >= 0) return Branchlut_u64ToStr(static_cast<uint64_t>(value), out);
  *out = '-';
  return Branchlut_u64ToStr(magnitude(value), out + 1) + 1;
}

int Branchlut16_i32ToStr(int32_t value, char *out) {
  if (value >= 0) return Branchlut16_u32ToStr(static_cast<uint32_t>(value), out);
  *out = '-';
  // The digits are those of the magnitude, not the two's complement pattern: -10 gives "-0A".
  return Branchlut16_u32ToStr(magnitude(value), out + 1) + 1;
}

int Branchlut16_i64ToStr(int64_t value, char *out) {
  if (value >= 0) return Branchlut16_u64ToStr(static_cast<uint64_t>(value), out);
  *out = '-';
  return Branchlut16_u64ToStr(magnitude(value), out + 1) + 1;
}

const char *u32ToStr(uint32_t value) {
  return inRing(NUMTEXT_SLOT_SIZE, [&](char *s) { return Branchlut_u32ToStr(value, s); });
}
const char *i32ToStr(int32_t value) {
  return inRing(NUMTEXT_SLOT_SIZE, [&](char *s) { return Branchlut_i32ToStr(value, s); });
}
const char *u64ToStr(uint64_t value) {
  return inRing(NUMTEXT_SLOT_SIZE, [&](char *s) { return Branchlut_u64ToStr(value, s); });
}
const char *i64ToStr(int64_t value) {
  return inRing(NUMTEXT_SLOT_SIZE, [&](char *s) { return Branchlut_i64ToStr(value, s); });
}
const char *u32ToHex(uint32_t value) {
  return inRing(NUMTEXT_SLOT_SIZE, [&](char *s) { return Branchlut16_u32ToStr(value, s); });
}
const char *i32ToHex(int32_t value) {
  return inRing(NUMTEXT_SLOT_SIZE, [&](char *s) { return Branchlut16_i32ToStr(value, s); });
}
const char *u64ToHex(uint64_t value) {
  return inRing(NUMTEXT_SLOT_SIZE, [&](char *s) { return Branchlut16_u64ToStr(value, s); });
}
const char *i64ToHex(int64_t value) {
  return inRing(NUMTEXT_SLOT_SIZE, [&](char *s) { return Branchlut16_i64ToStr(value, s); });
}

int u32Float(uint32_t value, int decimals, int plus, char *out) { return unsignedFloat(value, decimals, plus, out); }
int u64Float(uint64_t value, int decimals, int plus, char *out) { return unsignedFloat(value, decimals, plus, out); }
// The argument type selects the magnitude overload and, through its unsigned result, the writer
// width.
int i32Float(int32_t value, int decimals, int plus, char *out) { return signedFloat(value, decimals, plus, out); }
int i64Float(int64_t value, int decimals, int plus, char *out) { return signedFloat(value, decimals, plus, out); }

// The float writers count the terminator; the ring helper wants the length.
const char *u32ToFloat(uint32_t value, int decimals, int plus) {
  return inRing(floatSlot(NUMTEXT_SLOT_SIZE, decimals),
                [&](char *s) { return u32Float(value, decimals, plus, s) - 1; });
}
const char *i32ToFloat(int32_t value, int decimals, int plus) {
  return inRing(floatSlot(NUMTEXT_SLOT_SIZE, decimals),
                [&](char *s) { return i32Float(value, decimals, plus, s) - 1; });
}
const char *u64ToFloat(uint64_t value, int decimals, int plus) {
  return inRing(floatSlot(NUMTEXT_SLOT64_SIZE, decimals),
                [&](char *s) { return u64Float(value, decimals, plus, s) - 1; });
}
const char *i64ToFloat(int64_t value, int decimals, int plus) {
  return inRing(floatSlot(NUMTEXT_SLOT64_SIZE, decimals),
                [&](char *s) { return i64Float(value, decimals, plus, s) - 1; });
}

int32_t i32FmFloatN(const char *text, int decimals, int maxLen) {
  // A negative maxLen has to be caught before the cast to size_t below, where it would turn into a
  // huge limit.
  if (text == nullptr || maxLen <= 0) return 0;
  if (decimals < 0) decimals = 0;
  // strnlen looks at no more than maxLen characters, so text needs no terminator if it has that
  // many.
  const auto end = static_cast<int>(strnlen(text, static_cast<size_t>(maxLen)));
  // Positions from end on read as 0, which is neither digit, sign nor point, so the scans below
  // stop there by themselves. The unsigned char step keeps the argument valid for isspace and
  // isdigit.
  auto at = [&](int i) { return i < end ? static_cast<int>(static_cast<unsigned char>(text[i])) : 0; };

  // Integer part, strtol syntax.
  int i = 0;
  while (i < end && isspace(at(i))) i++;
  // The sign is kept apart from the number because "-0.5" has an integer part of 0, which could
  // not carry it.
  bool negative = false;
  if (at(i) == '+' || at(i) == '-') {
    negative = at(i) == '-';
    i++;
  }
  const int digitsFrom = i;
  const uint64_t limit = negative ? 0x80000000ull : 0x7FFFFFFFull;
  uint64_t whole = 0;
  while (isdigit(at(i))) {
    whole = whole * 10 + static_cast<unsigned>(at(i) - '0');
    // Clamping at each digit also keeps the next multiplication within 64 bits. The loop goes on
    // consuming digits, so i still reaches the point after an oversized integer part.
    if (whole > limit) whole = limit;  // saturates like strtol with a 32-bit long
    i++;
  }
  // No digits: strtol reads nothing, unless a point follows (".5", "-.5").
  if (i == digitsFrom && at(i) != '.') return 0;

  // Scaling wraps modulo 2^32; 10^k is 0 modulo 2^32 from k = 32 on.
  uint32_t scale = 1;
  for (int k = 0; k < decimals && k < 32; k++) scale *= 10u;
  if (decimals >= 32) scale = 0;
  const uint32_t wholeBits = negative ? 0u - static_cast<uint32_t>(whole) : static_cast<uint32_t>(whole);
  const uint32_t product = wholeBits * scale;
  // Whatever follows the digits is ignored unless it is a point: "12abc" with 1 decimal gives 120.
  if (at(i) != '.') return static_cast<int32_t>(product);

  // The first decimals characters after the point; non-digits and the
  // positions past the end count as 0.
  i++;
  uint32_t frac = 0;
  int k = 0;
  for (; k < decimals && i + k < end; k++) {
    const int c = at(i + k);
    frac = frac * 10u + (isdigit(c) ? static_cast<unsigned>(c - '0') : 0u);
  }
  // Makes up for decimals missing from the text: "1.5" with 3 leaves k at 1 and frac at 5, which
  // grows to 500 for a result of 1500. Stopping at 0 bounds the loop even for a huge decimals, as
  // 32 factors of ten clear all 32 bits.
  for (int rest = decimals - k; rest > 0 && frac != 0; rest--) frac *= 10u;
  // product already carries the sign, so the fraction must move it further from zero: "-1.5" with
  // 1 decimal is -10 - 5 = -15.
  return static_cast<int32_t>(negative ? product - frac : product + frac);
}

// The limit of 32 characters includes leading blanks and the sign.
int32_t i32FmFloat(const char *text, int decimals) { return i32FmFloatN(text, decimals, 32); }
