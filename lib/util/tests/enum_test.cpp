/*
 * Checks the conversions between numbers and text: enum values and bit masks through tables of
 * names that end at a null name, and plain 32-bit values as binary digits or lists of bit numbers.
 * Functions that return text without being given a buffer may take it from the shared ring, so
 * their results are compared or copied at once. Functions that fill a caller's buffer are mostly
 * run through written(), which also looks for bytes changed behind the text. The last tests go
 * round in both directions and read random texts to catch what the fixed rows miss.
 */
#include "util/enum.h"
#include "util/str.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// uplinkd's log types.
constexpr EnumItem_t kLogTypes[] = {
    {"TX", 0x1}, {"TACK", 0x2}, {"RX", 0x4}, {"RACK", 0x8}, {"RET", 0x10}, {"PROBE", 0x20}, {nullptr, 0},
};

// Made for lookups that skip a shared prefix of 4 characters. "LOG" is shorter than that and must
// be passed over at offset 4, while at offset 3 its remainder is empty. The rows are not sorted by
// value, so the order of the search shows.
constexpr EnumItem_t kPrefixed[] = {
    {"LOG_TX", 0x1}, {"LOG_RX", 0x4}, {"LOG", 0x100}, {"LOG_TACK", 0x2}, {nullptr, 0},
};

constexpr EnumItem_t kEmpty[] = {{nullptr, 0}};

TEST(EnumName, value_to_name) {
  EXPECT_STREQ(Enum_ToStr_H(kLogTypes, 0x4), "RX");
  EXPECT_STREQ(Enum_ToStr_H(kLogTypes, 0x20), "PROBE");
  const char *none = Enum_ToStr_H(kLogTypes, 0x40);
  ASSERT_NE(none, nullptr);
  EXPECT_STREQ(none, "");
  EXPECT_STREQ(Enum_ToStr_H(nullptr, 0x1), "");
  // The closing row has the value 0. The search must stop at its null name before it compares
  // values, or 0 would be found in an empty table.
  EXPECT_STREQ(Enum_ToStr_H(kEmpty, 0), "");
}

TEST(EnumName, first_row_with_the_value_wins) {
  constexpr EnumItem_t twice[] = {{"FIRST", 7}, {"SECOND", 7}, {nullptr, 0}};
  EXPECT_STREQ(Enum_ToStr_H(twice, 7), "FIRST");
}

TEST(EnumName, name_to_value_exact_and_case_insensitive) {
  // Whole names only: "RAC" is a prefix of RACK and "RACKS" runs past it, and both give -1. Text
  // holding several names is not split here; that is the work of the mask readers.
  const struct {
    const char *text;
    int32_t exact, folded;
  } cases[] = {
      {"tx", -1, 0x1}, {"TX", 0x1, 0x1},  {"Probe", -1, 0x20}, {"RACK", 0x8, 0x8},
      {"RAC", -1, -1}, {"RACKS", -1, -1}, {"", -1, -1},        {"TX|RX", -1, -1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Enum_FmStr_H(kLogTypes, c.text), c.exact) << c.text;
    EXPECT_EQ(Enum_FmStrCase_H(kLogTypes, c.text), c.folded) << c.text;
  }
  EXPECT_EQ(Enum_FmStr_H(nullptr, "TX"), -1);
  EXPECT_EQ(Enum_FmStrCase_H(nullptr, "TX"), -1);
  EXPECT_EQ(Enum_FmStr_H(kLogTypes, nullptr), -1);
}

TEST(EnumName, bounded_compare_from_an_offset) {
  // The offset is applied to the names in the table and not to the text. For "TA" with offset 4
  // and n 2 the rows compare as "TX" no, "RX" no, "LOG" skipped as too short, and "TA" from
  // LOG_TACK yes, so the result is 0x2. With n 6, "RXjunk" fails because the end of "RX" is
  // compared with the j.
  const struct {
    const char *text;
    int32_t offset, n, exact, folded;
  } cases[] = {
      {"TX", 4, 2, 0x1, 0x1},       {"tx", 4, 2, -1, 0x1},
      {"RXjunk", 4, 2, 0x4, 0x4},                            // only n characters compared
      {"RXjunk", 4, 6, -1, -1},     {"TA", 4, 2, 0x2, 0x2},  // a prefix of TACK within n
      {"LOG_TX", 0, 100, 0x1, 0x1}, {"log_rx", 0, 100, -1, 0x4},
      {"TX", 4, -1, 0x1, 0x1},                                   // negative n: no limit
      {"TACKS", 4, -1, -1, -1},     {"", 3, 100, 0x100, 0x100},  // "LOG" from offset 3 is empty; shorter rows skipped
      {"ZZ", 4, 0, 0x1, 0x1},                                    // n 0: every eligible row compares equal
      {"TX", -5, 100, -1, -1},                                   // negative offset counts as 0
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " off " + std::to_string(c.offset) + " n " + std::to_string(c.n));
    EXPECT_EQ(Enum_FmStrN_H(kPrefixed, c.text, c.offset, c.n), c.exact);
    EXPECT_EQ(Enum_FmStrNCase_H(kPrefixed, c.text, c.offset, c.n), c.folded);
  }
  // Offsets beyond every name skip all rows instead of reading past them.
  EXPECT_EQ(Enum_FmStrN_H(kPrefixed, "", 50, 10), -1);
  EXPECT_EQ(Enum_FmStrNCase_H(nullptr, "TX", 4, 2), -1);
}

TEST(EnumMask, reading_names_as_whole_words) {
  // A name counts when it is bounded by '|' or an end of the text on both sides; a blank is no
  // separator, so "TX RX" gives 0. In "PRX|RX" the first place where RX occurs is inside PRX, and
  // that place decides, so the result is 0. "RACK|TACK|PROBE|RET" adds up to 0x8 + 0x2 + 0x20 +
  // 0x10 = 0x3A.
  const struct {
    const char *text;
    uint32_t exact, folded;
  } cases[] = {
      {"rx|ret", 0, 0x14},
      {"RX|RET", 0x14, 0x14},
      {"RXX", 0, 0},
      {"", 0, 0},
      {"TX|TX", 0x1, 0x1},
      {"tx|Probe", 0, 0x21},
      {"PRX|RX", 0, 0},
      {"TX|RX", 0x5, 0x5},
      {"TACK", 0x2, 0x2},
      {"TX|", 0x1, 0x1},
      {"|TX", 0x1, 0x1},
      {"TX RX", 0, 0},
      {"RACK|TACK|PROBE|RET", 0x3A, 0x3A},
      {"RX|TXT", 0x4, 0x4},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Enum_FmMask_H(kLogTypes, c.text), c.exact) << c.text;
    EXPECT_EQ(Enum_FmMaskCase_H(kLogTypes, c.text), c.folded) << c.text;
  }
  EXPECT_EQ(Enum_FmMask_H(nullptr, "TX"), 0u);
  EXPECT_EQ(Enum_FmMaskCase_H(nullptr, "TX"), 0u);
  EXPECT_EQ(Enum_FmMask_H(kLogTypes, nullptr), 0u);
}

TEST(EnumMask, names_must_lie_within_len_characters) {
  // RX takes up characters 3 and 4 of "TX|RX", so it needs len 5; with len 4 it is cut and only TX
  // counts. A len of 0 or below reads nothing.
  const struct {
    const char *text;
    int32_t len;
    uint32_t expected;
  } cases[] = {
      {"TX|RX", 2, 0x1}, {"TX|RX", 4, 0x1}, {"TX|RX", 5, 0x5}, {"TX|RX", 1, 0},
      {"TX|RX", 0, 0},   {"TX|RX", -3, 0},  {"tx|rx", 5, 0x5},
  };
  for (const auto &c : cases)
    EXPECT_EQ(Enum_FmMaskNCase_H(kLogTypes, c.text, 0, c.len), c.expected) << c.text << " " << c.len;
  // From an offset: the table's shared prefix is not in the text.
  EXPECT_EQ(Enum_FmMaskN_H(kPrefixed, "TX|TACK", 4, 100), 0x3u);
  // The offset removes "LOG_" from the names, so "tack" matches LOG_TACK (0x2) and "rx" matches
  // LOG_RX (0x4), together 0x6.
  EXPECT_EQ(Enum_FmMaskNCase_H(kPrefixed, "tack|rx", 4, 100), 0x6u);
}

// Writes into a sentinel-filled buffer and returns the text; checks the count
// and that nothing past the terminator moved.
template <typename Fn>
std::string written(Fn fn, int32_t size, int expectedLen) {
  // Larger than the biggest size the callers pass (96), so writing past the given size lands in
  // bytes that can still be checked.
  char buf[128];
  memset(buf, '#', sizeof buf);
  const int n = fn(buf, size);
  EXPECT_EQ(n, expectedLen);
  // With no room at all not even a terminator may be written. The returned marker differs from an
  // empty text, so the callers can tell the two cases apart.
  if (size <= 0) {
    for (char c : buf) EXPECT_EQ(c, '#');
    return "(untouched)";
  }
  // Starts one behind n because index n is where the terminator belongs.
  for (size_t i = static_cast<size_t>(n) + 1; i < sizeof buf; i++) EXPECT_EQ(buf[i], '#') << "byte " << i;
  return std::string(buf, static_cast<size_t>(n));
}

TEST(EnumMask, writing_names_with_truncation) {
  // Binds the mask and leaves a function of buffer and size, the form that written() calls.
  auto mask = [](uint32_t m) {
    return [m](char *buf, int32_t size) { return Enum_ToMask_H(kLogTypes, m, buf, size); };
  };
  EXPECT_EQ(written(mask(0x5), 96, 5), "TX|RX");
  EXPECT_EQ(written(mask(0x3F), 96, 25), "TX|TACK|RX|RACK|RET|PROBE");
  EXPECT_EQ(written(mask(0x0), 96, 0), "");
  EXPECT_EQ(written(mask(0x40), 96, 0), "");
  // "|RX" no longer fits with "..." and the terminator behind it.
  EXPECT_EQ(written(mask(0x5), 6, 5), "TX...");
  // An entry is written only if "..." and the terminator would still fit behind it, even when it
  // is the last one. "TX|RX" thus needs 5 + 3 + 1 = 9 bytes; with 8 it is cut to "TX..." although
  // the text alone would fit.
  EXPECT_EQ(written(mask(0x5), 9, 5), "TX|RX");
  EXPECT_EQ(written(mask(0x5), 8, 5), "TX...");
  // TX would need 2 + 3 + 1 = 6 bytes, so only the dots are left, and these are cut in turn when
  // the buffer is smaller still: size 3 holds two dots and the terminator.
  EXPECT_EQ(written(mask(0x1), 5, 3), "...");
  EXPECT_EQ(written(mask(0x1), 3, 2), "..");
  EXPECT_EQ(written(mask(0x1), 1, 0), "");
  EXPECT_EQ(written(mask(0x1), 0, 0), "(untouched)");
  EXPECT_EQ(written(mask(0x1), -1, 0), "(untouched)");
  // Every entry but the first gets its '|', an empty first name included.
  static constexpr EnumItem_t emptyFirst[] = {{"", 0x1}, {"TX", 0x2}, {nullptr, 0}};
  EXPECT_EQ(written([](char *b, int32_t size) { return Enum_ToMask_H(emptyFirst, 0x3, b, size); }, 96, 3), "|TX");
  EXPECT_EQ(Enum_FmMask_H(emptyFirst, "|TX"), 0x3u);
  char buf[4] = "abc";
  // A null table leaves the buffer as it was, without a terminator, so a caller cannot count on
  // getting an empty text.
  EXPECT_EQ(Enum_ToMask_H(nullptr, 0x1, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "abc");
}

// Copies the texts up to the null entry, so the result no longer depends on the returned array.
std::vector<std::string> names(const char **arr) {
  std::vector<std::string> v;
  for (; *arr != nullptr; arr++) v.emplace_back(*arr);
  return v;
}

TEST(EnumMask, array_of_names) {
  // Even with no names the returned array can be read: its first entry is the closing null.
  EXPECT_EQ(Enum_ToMaskArr_H(kLogTypes, 0)[0], nullptr);
  EXPECT_EQ(names(Enum_ToMaskArr_H(kLogTypes, 0x5)), (std::vector<std::string>{"TX", "RX"}));
  // All 32 bits are set, but bits without a row add nothing, so the six names are all there is.
  EXPECT_EQ(names(Enum_ToMaskArr_H(kLogTypes, 0xFFFFFFFF)).size(), 6u);
  EXPECT_EQ(Enum_ToMaskArr_H(nullptr, 0xFFFFFFFF)[0], nullptr);
}

TEST(EnumMask, array_of_names_keeps_at_most_32) {
  std::vector<std::string> text;
  std::vector<EnumItem_t> table;
  for (int i = 0; i < 40; i++) text.push_back("N" + std::to_string(i));
  // A second loop on purpose: a growing vector moves its strings, and short ones keep their
  // characters inside the object, so pointers taken during the first loop would dangle.
  for (int i = 0; i < 40; i++) table.push_back({text[static_cast<size_t>(i)].c_str(), 1u});
  table.push_back({nullptr, 0});
  const auto got = names(Enum_ToMaskArr_H(table.data(), 1));
  // All 40 rows match the mask. The first 32 are kept in table order and the rest are dropped.
  ASSERT_EQ(got.size(), 32u);
  EXPECT_EQ(got.front(), "N0");
  EXPECT_EQ(got.back(), "N31");
}

TEST(Bits, binary_digits) {
  // The number of digits is held between 1 and 32: 0 and -7 give one digit, and 40 gives 32. Fewer
  // digits than the value needs keep the low end, so 5 in two digits is "01".
  const struct {
    uint32_t value;
    int nbits;
    const char *text;
  } cases[] = {
      {5, 8, "00000101"},
      {5, 3, "101"},
      {5, 2, "01"},
      {5, 0, "1"},
      {4, -7, "0"},
      {0xFFFFFFFFu, 32, "11111111111111111111111111111111"},
      {0x80000000u, 40, "10000000000000000000000000000000"},
  };
  for (const auto &c : cases) EXPECT_STREQ(u32ToFlagN(c.value, c.nbits), c.text) << c.value << " " << c.nbits;
  // Without a digit count leading zeroes are dropped, but at least one digit remains, so 0 gives
  // "0".
  EXPECT_STREQ(u32ToFlag(5), "101");
  EXPECT_STREQ(u32ToFlag(0), "0");
  EXPECT_STREQ(u32ToFlag(1), "1");
  EXPECT_STREQ(u32ToFlag(0x80000000u), "10000000000000000000000000000000");
}

TEST(Bits, binary_digits_into_a_caller_buffer) {
  // len counts digits: the buffer holds len + 1.
  auto flag = [](uint32_t v, int nbits) {
    return [=](char *buf, int32_t len) { return u32FlagN(v, nbits, buf, len); };
  };
  EXPECT_EQ(written(flag(0xFF, 8), 4, 4), "1111");
  EXPECT_EQ(written(flag(0x5, 8), 8, 8), "00000101");
  EXPECT_EQ(written(flag(0x5, 8), 0, 0), "(untouched)");
  char buf[8];
  // 7 for an array of 8, as the terminator is not counted here. The mask writers take the full
  // buffer size instead.
  EXPECT_EQ(u32Flag(6, buf, 7), 3);
  EXPECT_STREQ(buf, "110");
}

TEST(Bits, reading_binary_digits) {
  // Reading stops at the first character that is not 0 or 1, so "10x1" yields binary 10 and the
  // last 1 is not seen.
  EXPECT_EQ(u32FmFlag("10x1"), 2u);
  EXPECT_EQ(u32FmFlag("101"), 5u);
  EXPECT_EQ(u32FmFlag(""), 0u);
  EXPECT_EQ(u32FmFlag("2"), 0u);
  EXPECT_EQ(u32FmFlagN("111", 2), 3u);
  EXPECT_EQ(u32FmFlagN("111", 0), 0u);
  const std::string ones33(33, '1');
  EXPECT_EQ(u32FmFlagN(ones33.c_str(), 33), 0xFFFFFFFFu);
  // 33 digits push the leading 1 out of the 32-bit value, leaving 0. The form without a count
  // stops after 32 digits, where that 1 is still the top bit.
  const std::string high33 = "1" + std::string(32, '0');
  EXPECT_EQ(u32FmFlagN(high33.c_str(), 33), 0u);      // the last 32 digits
  EXPECT_EQ(u32FmFlag(high33.c_str()), 0x80000000u);  // default bound 32
}

TEST(Bits, bit_number_lists) {
  std::string all;
  for (int b = 31; b >= 0; b--) all += std::to_string(b) + (b ? "|" : "");
  // 22 numbers of two digits, 10 of one digit and 31 separators: 44 + 10 + 31 = 85, the longest
  // list there can be.
  ASSERT_EQ(all.size(), 85u);
  EXPECT_STREQ(u32ToMask(5), "2|0");
  EXPECT_STREQ(u32ToMask(0), "");
  EXPECT_EQ(std::string(u32ToMask(0xFFFFFFFFu)), all);
  EXPECT_STREQ(u32ToMask(0x80000000u), "31");
  EXPECT_STREQ(u32ToMaskN(0xFF, 4), "3|2|1|0");
  // A negative count is taken as 1, so only bit 0 is looked at. A count of 0 gives an empty list,
  // unlike the binary digits, where 0 still yields one digit.
  EXPECT_STREQ(u32ToMaskN(0x1, -1), "0");
  EXPECT_STREQ(u32ToMaskN(0x2, -1), "");
  EXPECT_STREQ(u32ToMaskN(0xFFFFFFFFu, 99), all.c_str());
  EXPECT_STREQ(u32ToMaskN(0x5, 0), "");
}

TEST(Bits, bit_number_lists_truncate_in_small_buffers) {
  auto mask = [](uint32_t v, int nbits) {
    return [=](char *buf, int32_t len) { return u32MaskN(v, nbits, buf, len); };
  };
  // "31|30" with dots and terminator takes 9 of the 10 bytes; adding "|29" would need 12. In the
  // same way "2|0" needs 3 + 3 + 1 = 7, so size 7 holds it and size 6 gives "2...".
  EXPECT_EQ(written(mask(0xFFFFFFFFu, 32), 10, 8), "31|30...");
  EXPECT_EQ(written(mask(0xFFFFFFFFu, 32), 96, 85).size(), 85u);
  EXPECT_EQ(written(mask(0x5, 32), 8, 3), "2|0");
  EXPECT_EQ(written(mask(0x5, 32), 7, 3), "2|0");
  EXPECT_EQ(written(mask(0x5, 32), 6, 4), "2...");
  EXPECT_EQ(written(mask(0x5, 0), 96, 0), "");
  EXPECT_EQ(written(mask(0x5, 32), 0, 0), "(untouched)");
  // nbits 0 writes nothing, not even the terminator.
  char buf[4] = "abc";
  EXPECT_EQ(u32MaskN(0x5, 0, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "abc");
  // Even a one-digit entry needs room for the dots behind it.
  EXPECT_EQ(u32Mask(0x6, buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "...");
  char wide[8];
  // 8 bytes are enough, since "2|1" with the space kept for the dots and the terminator takes 7.
  EXPECT_EQ(u32Mask(0x6, wide, sizeof wide), 3);
  EXPECT_STREQ(wide, "2|1");
}

TEST(Bits, reading_bit_number_lists) {
  // Numbers outside 0 to 31 are passed over and reading goes on: "0|32|1" gives bits 0 and 1, and
  // a number too large for an integer type is treated alike. An item without a number ends the
  // reading, so "1||2" yields bit 1 alone. A comma is no separator and ends it too. maxItems
  // limits the items read, so "1|2|3" with 2 stops before the 3.
  const struct {
    const char *text;
    int maxItems;
    uint32_t expected;
  } cases[] = {
      {"2|0", 32, 0x5},
      {"2,0", 32, 0x4},
      {"40", 32, 0},
      {"31", 32, 0x80000000u},
      {" 3| 1", 32, 0xA},
      {"-1|2", 32, 0x4},
      {"1|2|3", 2, 0x6},
      {"", 32, 0},
      {"|1", 32, 0},
      {"1||2", 32, 0x2},
      {"0|32|1", 32, 0x3},
      {"5", 0, 0},
      {"99999999999999999999|1", 32, 0x2},
  };
  for (const auto &c : cases) EXPECT_EQ(u32FmMaskN(c.text, c.maxItems), c.expected) << c.text << " max " << c.maxItems;
  EXPECT_EQ(u32FmMask("2|0"), 5u);
  EXPECT_EQ(u32FmMask(u32ToMask(0xDEADBEEF)), 0xDEADBEEFu);
}

TEST(Bits, ring_texts_pack_back_to_back) {
  // A slot of this size fits only at offset 0, so the request brings the ring back to its start
  // wherever it stood. Giving the whole slot back leaves the fill position there for the texts
  // that follow.
  char *base = getShare_H(SHARE_MAX_SLOT);
  retShare_H(base, SHARE_MAX_SLOT);
  const char *a = u32ToFlag(5);
  const char *b = u32ToMask(5);
  const char *c = u32ToMask(0);
  const char *d = u32ToFlag(2);
  EXPECT_EQ(a, base);
  // Each formatter returns what it did not use, so the next text starts right behind the
  // terminator: "101" and "2|0" take 4 bytes each, and the empty list takes 1.
  EXPECT_EQ(b, a + 4);
  EXPECT_EQ(c, b + 4);
  EXPECT_EQ(d, c + 1);
  EXPECT_STREQ(a, "101");
  EXPECT_STREQ(b, "2|0");
  EXPECT_STREQ(d, "10");
}

TEST(EnumMask, every_mask_survives_writing_and_reading_back) {
  // Runs through all 64 combinations of the six bits in kLogTypes.
  for (uint32_t mask = 0; mask < 0x40; mask++) {
    // The slot has to hold the longest text uncut, 25 characters with 4 more for dots and
    // terminator. A shortened text would lose its last names when read back.
    char buf[MASK_SLOT_SIZE];
    Enum_ToMask_H(kLogTypes, mask, buf, sizeof buf);
    EXPECT_EQ(Enum_FmMask_H(kLogTypes, buf), mask) << buf;
    EXPECT_EQ(Enum_FmMaskCase_H(kLogTypes, buf), mask) << buf;
    std::vector<std::string> arr = names(Enum_ToMaskArr_H(kLogTypes, mask));
    std::string joined;
    for (const auto &n : arr) joined += (joined.empty() ? "" : "|") + n;
    // The array and the text must list the same names in the same order, the order of the table.
    EXPECT_EQ(joined, buf);
  }
}

TEST(EnumMask, random_texts_read_monotonically_in_len) {
  // PRX and X make near misses, the lower-case tx separates the two readers, and '|' is listed
  // twice to make separators more frequent.
  const char *const words[] = {"TX", "tx", "RX", "RACK", "PRX", "TACK", "|", "|", "RET", "PROBE", "X", ""};
  uint32_t seed = 99;
  auto next = [&seed] {
    // Unsigned arithmetic wraps, which this kind of generator relies on. The upper half is used
    // because its low bits repeat after short periods.
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  for (int round = 0; round < 3000; round++) {
    std::string text;
    for (uint32_t i = next() % 8; i > 0; i--) text += words[next() % (sizeof words / sizeof words[0])];
    uint32_t prev = 0, prevCase = 0;
    // Starts below 0 and ends one past the text, so that an empty range and a bound behind the
    // terminator are both read.
    for (int32_t len = -1; len <= static_cast<int32_t>(text.size()) + 1; len++) {
      const uint32_t m = Enum_FmMaskN_H(kLogTypes, text.c_str(), 0, len);
      const uint32_t mc = Enum_FmMaskNCase_H(kLogTypes, text.c_str(), 0, len);
      ASSERT_EQ(m & ~0x3Fu, 0u);
      // A longer range may add names but must not lose one found earlier: every bit of the
      // previous mask has to be in the new one.
      ASSERT_EQ(m & prev, prev) << text << " len " << len;
      ASSERT_EQ(mc & prevCase, prevCase) << text << " len " << len;
      prev = m;
      prevCase = mc;
    }
    // Once the range covers the whole text, the bounded reader must agree with the one that has no
    // bound.
    ASSERT_EQ(prev, Enum_FmMask_H(kLogTypes, text.c_str())) << text;
    ASSERT_EQ(prevCase, Enum_FmMaskCase_H(kLogTypes, text.c_str())) << text;
  }
}

}  // namespace
