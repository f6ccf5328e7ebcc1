// Enumeration and flag tables.
#include "util/enum.h"

#include "util/numtext.h"
#include "util/str.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// One slot more than the name limit, so the closing null fits even when the array is full.
const char *maskArr[ENUM_MASK_ARR_MAX + 1];

// Zero is handled apart because __builtin_clz is undefined for it.
int bitLength(uint32_t value) { return value == 0 ? 0 : 32 - __builtin_clz(value); }

// Name from offset on, or null when the name is shorter than offset.
const char *nameFrom(const char *name, int32_t offset) {
  if (offset <= 0) return name;
  const auto off = static_cast<size_t>(offset);
  // An offset equal to the name's length is accepted and yields the empty string; strnlen stops
  // the scan at offset, so long names are not read to their end.
  return strnlen(name, off) < off ? nullptr : name + off;
}

using Compare = int (*)(const char *, const char *, size_t);

// Shared by the four text lookups, which differ in offset, limit and comparison function. With a
// limit shorter than the name, a prefix is enough: n = 1 lets "TX" match the first name beginning
// with T.
int32_t findName(const EnumItem_t *items, const char *text, int32_t offset, int32_t n, Compare cmp) {
  if (items == nullptr || text == nullptr) return -1;
  // A negative n is no limit, as the C library would read it.
  const size_t limit = n < 0 ? static_cast<size_t>(-1) : static_cast<size_t>(n);
  for (const EnumItem_t *it = items; it->name != nullptr; it++) {
    const char *name = nameFrom(it->name, offset);
    if (name != nullptr && cmp(text, name, limit) == 0) return static_cast<int32_t>(it->value);
  }
  return -1;
}

using Search = const char *(*)(const char *, const char *, int32_t);

// Goes through the table rather than the text, so words that match no row are silently ignored and
// the order of words in the text has no effect.
uint32_t readMask(const EnumItem_t *items, const char *text, int32_t offset, int32_t len, Search search) {
  if (items == nullptr || text == nullptr) return 0;
  uint32_t result = 0;
  for (const EnumItem_t *it = items; it->name != nullptr; it++) {
    const char *name = nameFrom(it->name, offset);
    if (name == nullptr) continue;
    const auto k = static_cast<int64_t>(strlen(name));
    // How many positions the name could start at and still end within len: "RX" in the 5
    // characters of "TX|RX" has 4, offsets 0 to 3. A name longer than len gives 0 or less and is
    // skipped.
    const int64_t starts = static_cast<int64_t>(len) - k + 1;
    if (starts <= 0) continue;
    // Only the first occurrence counts, and only as a whole word.
    const char *p = search(text, name, static_cast<int32_t>(starts));
    if (p == nullptr) continue;
    // The test for the start of the text must come first, since p[-1] would otherwise read before
    // it.
    const bool startsWord = p == text || p[-1] == '|';
    // Looks at the character after the name even if it lies just past len, so "TXD" cut to 2
    // characters does not count as "TX".
    const bool endsWord = p[k] == '|' || p[k] == '\0';
    if (startsWord && endsWord) result |= it->value;
  }
  return result;
}

// Truncating list writer: each entry is '|' (but the first) and its text, and
// is written only while it, "..." and the terminator still fit; otherwise the
// dots are written instead and the list ends. size >= 1.
struct ListWriter {
  char *buf;
  int32_t size;
  int32_t pos = 0;
  int32_t entries = 0;
  bool stopped = false;

  bool add(const char *text, int32_t textLen) {
    if (stopped) return false;
    // Counted by entries, not by position: an empty first name still
    // gets its separator, so the text reads back to the same mask.
    const int32_t sep = entries > 0 ? 1 : 0;
    // The reserve of 4 applies to the last entry too. For TX and RX in 8 bytes, TX needs 6 and
    // fits, but RX needs 2 + 1 + 2 + 4 = 9, so the result is "TX..."; 9 bytes would hold "TX|RX".
    // The sum is 64-bit so that a long text cannot overflow it.
    if (static_cast<int64_t>(pos) + sep + textLen + 3 + 1 > size) {
      // Dots as far as they fit before the terminator.
      for (int d = 0; d < 3 && pos + 1 < size; d++) buf[pos++] = '.';
      stopped = true;
      return false;
    }
    if (sep) buf[pos++] = '|';
    memcpy(buf + pos, text, static_cast<size_t>(textLen));
    pos += textLen;
    entries++;
    return true;
  }

  // Both paths of add leave pos below size, so there is room for the terminator.
  int finish() {
    buf[pos] = '\0';
    return pos;
  }
};

}  // namespace

// Compares the whole value, unlike the mask functions, which accept any shared bit. The result
// points at the table's own text, so it lives as long as the table's name does.
const char *Enum_ToStr_H(const EnumItem_t *items, uint32_t value) {
  if (items == nullptr) return "";
  for (const EnumItem_t *it = items; it->name != nullptr; it++)
    if (it->value == value) return it->name;
  return "";
}

// The limit of -1 becomes the largest size_t, which makes strncmp compare up to the terminators.
int32_t Enum_FmStr_H(const EnumItem_t *items, const char *text) { return findName(items, text, 0, -1, strncmp); }

int32_t Enum_FmStrCase_H(const EnumItem_t *items, const char *text) {
  return findName(items, text, 0, -1, strncasecmp);
}

int32_t Enum_FmStrN_H(const EnumItem_t *items, const char *text, int32_t offset, int32_t n) {
  return findName(items, text, offset, n, strncmp);
}

int32_t Enum_FmStrNCase_H(const EnumItem_t *items, const char *text, int32_t offset, int32_t n) {
  return findName(items, text, offset, n, strncasecmp);
}

int Enum_ToMask_H(const EnumItem_t *items, uint32_t mask, char *buf, int32_t size) {
  if (items == nullptr || buf == nullptr || size <= 0) return 0;
  ListWriter w{buf, size};
  for (const EnumItem_t *it = items; it->name != nullptr; it++)
    if ((it->value & mask) != 0 && !w.add(it->name, static_cast<int32_t>(strlen(it->name)))) break;
  return w.finish();
}

const char **Enum_ToMaskArr_H(const EnumItem_t *items, uint32_t mask) {
  int n = 0;
  // Matches beyond the array's room are left out rather than overrun it.
  for (const EnumItem_t *it = items; it != nullptr && it->name != nullptr && n < ENUM_MASK_ARR_MAX; it++)
    if ((it->value & mask) != 0) maskArr[n++] = it->name;
  maskArr[n] = nullptr;
  return maskArr;
}

uint32_t Enum_FmMaskN_H(const EnumItem_t *items, const char *text, int32_t offset, int32_t len) {
  return readMask(items, text, offset, len, strnstr_h);
}

uint32_t Enum_FmMaskNCase_H(const EnumItem_t *items, const char *text, int32_t offset, int32_t len) {
  return readMask(items, text, offset, len, strncasestr);
}

uint32_t Enum_FmMask_H(const EnumItem_t *items, const char *text) { return Enum_FmMaskN_H(items, text, 0, 0x7fffffff); }

uint32_t Enum_FmMaskCase_H(const EnumItem_t *items, const char *text) {
  return Enum_FmMaskNCase_H(items, text, 0, 0x7fffffff);
}

int u32FlagN(uint32_t value, int nbits, char *buf, int len) {
  if (buf == nullptr || len <= 0) return 0;
  int n = nbits < 1 ? 1 : nbits > 32 ? 32 : nbits;
  // Cutting to len drops the high digits: 22 is 10110 in five bits, and len 3 leaves "110".
  if (n > len) n = len;
  for (int i = 0; i < n; i++) buf[i] = (value >> (n - 1 - i)) & 1u ? '1' : '0';
  buf[n] = '\0';
  return n;
}

// Zero has bit length 0, which u32FlagN raises to 1, so the text is "0" rather than empty.
int u32Flag(uint32_t value, char *buf, int len) { return u32FlagN(value, bitLength(value), buf, len); }

const char *u32ToFlagN(uint32_t value, int nbits) {
  char *slot = getShare_H(FLAG_SLOT_SIZE);
  // The length counts digits only, so one byte of the slot is held back for the terminator.
  const int n = u32FlagN(value, nbits, slot, FLAG_SLOT_SIZE - 1);
  // Passes on the bytes behind the terminator: five digits use 6 of the 33, leaving 27.
  retShare_H(slot + n + 1, static_cast<uint32_t>(FLAG_SLOT_SIZE - n - 1));
  return slot;
}

const char *u32ToFlag(uint32_t value) { return u32ToFlagN(value, bitLength(value)); }

uint32_t u32FmFlagN(const char *text, int len) {
  uint32_t result = 0;
  // Digits shift in from the right, so "101" gives 5, and past 32 digits the oldest fall off the
  // top. Null text gives 0.
  for (int i = 0; text != nullptr && i < len && (text[i] == '0' || text[i] == '1'); i++)
    result = (result << 1) | static_cast<uint32_t>(text[i] - '0');
  return result;
}

uint32_t u32FmFlag(const char *text) { return u32FmFlagN(text, 32); }

int u32MaskN(uint32_t value, int nbits, char *buf, int len) {
  if (nbits == 0 || buf == nullptr || len <= 0) return 0;
  const int n = nbits < 0 ? 1 : nbits > 32 ? 32 : nbits;
  ListWriter w{buf, len};
  // Counts down so the highest bit is written first: value 10 with nbits 4 gives "3|1".
  for (int bit = n - 1; bit >= 0; bit--) {
    if (((value >> bit) & 1u) == 0) continue;
    char num[NUMTEXT_DEC32_SIZE];
    // The conversion fills num and returns its length before add runs, and add copies by that
    // length.
    if (!w.add(num, Branchlut_i32ToStr(bit, num))) break;
  }
  return w.finish();
}

int u32Mask(uint32_t value, char *buf, int len) { return u32MaskN(value, bitLength(value), buf, len); }

const char *u32ToMaskN(uint32_t value, int nbits) {
  // The longest list, 31 down to 0, has 54 digits and 31 separators; with the 4 bytes add reserves
  // that is 89, within the slot.
  char *slot = getShare_H(MASK_SLOT_SIZE);
  const int n = u32MaskN(value, nbits, slot, MASK_SLOT_SIZE);
  retShare_H(slot + n + 1, static_cast<uint32_t>(MASK_SLOT_SIZE - n - 1));
  return slot;
}

const char *u32ToMask(uint32_t value) { return u32ToMaskN(value, bitLength(value)); }

uint32_t u32FmMaskN(const char *text, int maxItems) {
  uint32_t result = 0;
  const char *p = text;
  for (int item = 0; p != nullptr && item < maxItems; item++) {
    char *end = nullptr;
    const long bit = strtol(p, &end, 10);
    // Nothing was converted: the text is empty, ends after a '|' or holds a non-number. Bits
    // gathered so far are kept.
    if (end == p) break;
    // The range test also keeps the shift defined. "40|1" ignores 40, goes on and returns 2.
    if (bit >= 0 && bit <= 31) result |= 1u << bit;
    if (*end != '|') break;
    p = end + 1;
  }
  return result;
}

uint32_t u32FmMask(const char *text) { return u32FmMaskN(text, 32); }
