// Names for numbers: enumeration values and bit masks held in constant
// EnumItem_t tables, and the bits of a plain 32-bit word as binary digits or a
// '|'-separated list of bit numbers. Mask texts join names with '|' (TX|RX).
//
// Functions ending in _H read a caller's table; a null table behaves as an
// empty one everywhere. Searches take the first row in table order that fits.
// The ring forms (u32ToFlag*, u32ToMask*) return text in the shared text ring
// (util/str.h): valid until the ring wraps round to it. Module state (the
// Enum_ToMaskArr_H result and the ring) is unguarded: one thread only.
#pragma once

#include <cstdint>

// One row; a table ends with a row whose name is null.
struct EnumItem_t {
  const char *name;
  uint32_t value;  // in a mask table, the bit or bits the name stands for
};

inline constexpr int ENUM_MASK_ARR_MAX = 32;  // names Enum_ToMaskArr_H can return
inline constexpr int FLAG_SLOT_SIZE = 33;     // ring slot of u32ToFlagN
inline constexpr int MASK_SLOT_SIZE = 96;     // ring slot of u32ToMaskN: any 32-bit list fits

// ---- enumerations ----

// Name of the first row with this value; "" (never null) when none.
const char *Enum_ToStr_H(const EnumItem_t *items, uint32_t value);
// Value of the first row whose name equals text (strcmp / strcasecmp); -1 when none.
int32_t Enum_FmStr_H(const EnumItem_t *items, const char *text);
int32_t Enum_FmStrCase_H(const EnumItem_t *items, const char *text);
// As above, text compared with name + offset over at most n characters
// (strncmp / strncasecmp; n = 0 therefore matches the first eligible row).
// Rows whose name is shorter than offset are skipped; a negative offset counts
// as 0; a negative n as no limit.
int32_t Enum_FmStrN_H(const EnumItem_t *items, const char *text, int32_t offset, int32_t n);
int32_t Enum_FmStrNCase_H(const EnumItem_t *items, const char *text, int32_t offset, int32_t n);

// ---- masks ----

// Writes the names of all rows sharing a bit with mask, in table order, joined
// by '|', into buf of size bytes, NUL-terminated. Returns characters written
// without the terminator. An entry that would leave no room for "..." and the
// terminator is replaced by "..." and writing stops (a buffer below 4 bytes
// gets as many dots as fit). size <= 0 or a null table: nothing written, 0.
int Enum_ToMask_H(const EnumItem_t *items, uint32_t mask, char *buf, int32_t size);

// Static array of the names of all rows sharing a bit with mask, null
// terminated; overwritten by the next call. Holds at most ENUM_MASK_ARR_MAX
// names: further matching rows are left out.
const char **Enum_ToMaskArr_H(const EnumItem_t *items, uint32_t mask);

// OR of the values of all rows whose name (from offset on) occurs as a whole
// '|'-delimited word within the first len characters of text. Only the first
// occurrence of each name is examined. Rows whose name is shorter than offset
// are skipped. 0 when none or a null table.
uint32_t Enum_FmMaskN_H(const EnumItem_t *items, const char *text, int32_t offset, int32_t len);
uint32_t Enum_FmMaskNCase_H(const EnumItem_t *items, const char *text, int32_t offset, int32_t len);
uint32_t Enum_FmMask_H(const EnumItem_t *items, const char *text);
uint32_t Enum_FmMaskCase_H(const EnumItem_t *items, const char *text);

// ---- bits of a plain word ----
// The bit length of a value is 32 minus its leading zero bits (0 for 0).

// Binary digits of the low nbits (clamped to 1..32, then to len) of value,
// most significant first. len counts digits: buf must hold len + 1 bytes.
// Returns the digit count; len <= 0 writes nothing and returns 0.
int u32FlagN(uint32_t value, int nbits, char *buf, int len);
int u32Flag(uint32_t value, char *buf, int len);
const char *u32ToFlagN(uint32_t value, int nbits);  // ring slot of FLAG_SLOT_SIZE
const char *u32ToFlag(uint32_t value);

// Reads up to len binary digits; any other character stops. More than 32
// digits keep the last 32.
uint32_t u32FmFlagN(const char *text, int len);
uint32_t u32FmFlag(const char *text);

// Numbers of the set bits among the low nbits (at most 32; negative gives 1)
// of value, highest first, joined by '|'. len is the size of buf including the
// terminator; truncation as in Enum_ToMask_H. nbits 0 or len <= 0 writes
// nothing and returns 0. Returns characters written without the terminator.
int u32MaskN(uint32_t value, int nbits, char *buf, int len);
int u32Mask(uint32_t value, char *buf, int len);
const char *u32ToMaskN(uint32_t value, int nbits);  // ring slot of MASK_SLOT_SIZE
const char *u32ToMask(uint32_t value);

// Reads at most maxItems '|'-separated decimal bit numbers (strtol syntax);
// 0..31 set that bit, other numbers set nothing; stops at the first entry that
// is not a number or not followed by '|'.
uint32_t u32FmMaskN(const char *text, int maxItems);
uint32_t u32FmMask(const char *text);
