// Integer and fixed-point text conversion for the message path: decimal and
// hexadecimal writers that emit two digits per table lookup and pick the text
// length by a few comparisons (no division loop, no buffer reversal), a
// fixed-point writer and reader, and ring forms that return the text in the
// shared text ring (util/str.h), valid until the ring wraps round to it.
//
// Writers write the text and a NUL into out, which the caller sizes:
// NUMTEXT_DEC32_SIZE etc. below cover every value.
#pragma once

#include <cstdint>

inline constexpr int NUMTEXT_DEC32_SIZE = 12;   // sign, 10 digits, NUL
inline constexpr int NUMTEXT_DEC64_SIZE = 22;   // sign, 20 digits, NUL
inline constexpr int NUMTEXT_HEX32_SIZE = 10;   // sign, 8 digits, NUL
inline constexpr int NUMTEXT_HEX64_SIZE = 18;   // sign, 16 digits, NUL
inline constexpr int NUMTEXT_SLOT_SIZE = 32;    // ring slot of the integer and 32-bit fixed-point forms
inline constexpr int NUMTEXT_SLOT64_SIZE = 64;  // ring slot of the 64-bit fixed-point forms

// ---- integer writers: return characters written, without the NUL ----
// Decimal without leading zeros; signed forms write '-' and the magnitude
// (the most negative value included).
int Branchlut_u32ToStr(uint32_t value, char *out);
int Branchlut_i32ToStr(int32_t value, char *out);
int Branchlut_u64ToStr(uint64_t value, char *out);
int Branchlut_i64ToStr(int64_t value, char *out);
// Upper-case hexadecimal, two digits per byte; the leading byte is shortened
// to one digit only when below 10, so a leading letter digit keeps its 0
// (9 -> "9", 10 -> "0A", 0x123 -> "123", 0xA00 -> "0A00"). A 64-bit value with
// a non-zero high half writes that half by the same rule and then exactly
// eight digits. Signed forms write '-' and the magnitude.
int Branchlut16_u32ToStr(uint32_t value, char *out);
int Branchlut16_i32ToStr(int32_t value, char *out);
int Branchlut16_u64ToStr(uint64_t value, char *out);
int Branchlut16_i64ToStr(int64_t value, char *out);

inline int u32Str(uint32_t value, char *out) { return Branchlut_u32ToStr(value, out); }
inline int i32Str(int32_t value, char *out) { return Branchlut_i32ToStr(value, out); }
inline int u64Str(uint64_t value, char *out) { return Branchlut_u64ToStr(value, out); }
inline int i64Str(int64_t value, char *out) { return Branchlut_i64ToStr(value, out); }
inline int u32Hex(uint32_t value, char *out) { return Branchlut16_u32ToStr(value, out); }
inline int i32Hex(int32_t value, char *out) { return Branchlut16_i32ToStr(value, out); }
inline int u64Hex(uint64_t value, char *out) { return Branchlut16_u64ToStr(value, out); }
inline int i64Hex(int64_t value, char *out) { return Branchlut16_i64ToStr(value, out); }

// ---- integer ring forms (NUMTEXT_SLOT_SIZE slot) ----
const char *u32ToStr(uint32_t value);
const char *i32ToStr(int32_t value);
const char *u64ToStr(uint64_t value);
const char *i64ToStr(int64_t value);
const char *u32ToHex(uint32_t value);
const char *i32ToHex(int32_t value);
const char *u64ToHex(uint64_t value);
const char *i64ToHex(int64_t value);

// ---- fixed point ----
// value is the number times 10^decimals. Writes '+' first when plus is set (a
// negative value always gets '-'), then the digits with a '.' before the last
// decimals of them, padded as "0.00d" when there are too few: 123,2 -> "1.23",
// 5,3 -> "0.005", 0,2 -> "0.00", -15,1 -> "-1.5". Returns bytes written
// INCLUDING the NUL. A negative decimals counts as 0. out must hold
// max(digits, decimals + 1) + 3 bytes (sign, point, NUL).
int u32Float(uint32_t value, int decimals, int plus, char *out);
int i32Float(int32_t value, int decimals, int plus, char *out);
int u64Float(uint64_t value, int decimals, int plus, char *out);
int i64Float(int64_t value, int decimals, int plus, char *out);

// Ring forms: a NUMTEXT_SLOT_SIZE slot (NUMTEXT_SLOT64_SIZE for 64-bit), or a
// larger one when decimals needs it (decimals + 4 bytes); a decimals above
// 2043, too large for the ring, gives "".
const char *u32ToFloat(uint32_t value, int decimals, int plus);
const char *i32ToFloat(int32_t value, int decimals, int plus);
const char *u64ToFloat(uint64_t value, int decimals, int plus);
const char *i64ToFloat(int64_t value, int decimals, int plus);

// Reads a decimal number from at most maxLen characters of text and returns
// it times 10^decimals: "1.5",2 -> 150; "1.25",1 -> 12 (extra digits ignored);
// "-1.5",1 -> -15; "7",2 -> 700; ".5",1 -> 5; "-.5",1 -> -5; "abc" -> 0.
// The first decimals characters after the point count, a non-digit among
// them as 0 ("1.x5",2 -> 105). Leading blanks and a sign are allowed (strtol syntax). The integer part
// saturates at the 32-bit range (as strtol does with a 32-bit long); the
// scaled result wraps modulo 2^32 instead of overflowing. A null text or
// maxLen <= 0 reads as 0; a negative decimals counts as 0.
int32_t i32FmFloatN(const char *text, int decimals, int maxLen);
int32_t i32FmFloat(const char *text, int decimals);  // maxLen 32
