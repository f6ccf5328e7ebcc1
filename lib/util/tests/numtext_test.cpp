/*
 * Checks the conversions between integers and text: decimal, hexadecimal and fixed-point writers,
 * and the reader that turns fixed-point text back into an integer. Writers that fill a caller's
 * buffer go through checkWriter or checkFloat, which compare the text, the returned length and the
 * bytes behind the terminator. Forms that return a pointer place their text in a shared ring, so
 * tests that depend on positions in it reset it with freshRing first. Expected values come from
 * literal tables, from snprintf or from the hexRef functions, and a last test feeds written text
 * back to the reader.
 */
#include "util/numtext.h"
#include "util/str.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Must be a character that no expected text contains and must not be NUL; otherwise a stray write
// could go unnoticed.
constexpr char kSentinel = '#';

// Runs a writer into a sentinel-filled buffer; checks the returned count and
// that nothing past the terminator was touched.
template <typename T>
void checkWriter(int (*writer)(T, char *), T value, const std::string &expected) {
  // The longest texts passed here have 20 characters, such as 18446744073709551615, so at least 19
  // guard bytes follow the terminator.
  char buf[40];
  memset(buf, kSentinel, sizeof buf);
  const int n = writer(value, buf);
  EXPECT_EQ(std::string(buf), expected);
  // The count leaves out the terminator, unlike the one checkFloat expects: "42" must return 2.
  EXPECT_EQ(n, static_cast<int>(expected.size()));
  // Starts one past the terminator, which stands at index expected.size(): for "42" the first byte
  // checked is buf[3].
  for (size_t i = expected.size() + 1; i < sizeof buf; i++) ASSERT_EQ(buf[i], kSentinel) << "byte " << i << " written";
}

TEST(Decimal, u32_boundaries) {
  // Both sides of the changes in digit count, plus values such as 100000009 whose inner zeros
  // would vanish if a lower group of digits were written without padding.
  const struct {
    uint32_t v;
    const char *s;
  } cases[] = {
      {0, "0"},
      {9, "9"},
      {10, "10"},
      {99, "99"},
      {100, "100"},
      {999, "999"},
      {1000, "1000"},
      {9999, "9999"},
      {10000, "10000"},
      {99999, "99999"},
      {100000, "100000"},
      {9999999, "9999999"},
      {10000000, "10000000"},
      {99999999, "99999999"},
      {100000000, "100000000"},
      {999999999, "999999999"},
      {1000000000, "1000000000"},
      {1000000001, "1000000001"},
      {4294967295u, "4294967295"},
      {100000009, "100000009"},
      {10000001, "10000001"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.s);
    checkWriter(Branchlut_u32ToStr, c.v, c.s);
    checkWriter(u32Str, c.v, c.s);
  }
}

TEST(Decimal, i32_signs_and_extremes) {
  // The magnitude of INT32_MIN, 2147483648, does not fit in int32_t, so this row fails for a
  // writer that negates in the signed type.
  const struct {
    int32_t v;
    const char *s;
  } cases[] = {
      {0, "0"},
      {-1, "-1"},
      {-9, "-9"},
      {-10, "-10"},
      {1, "1"},
      {-99999999, "-99999999"},
      {INT32_MAX, "2147483647"},
      {INT32_MIN, "-2147483648"},
      {-100000000, "-100000000"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.s);
    checkWriter(Branchlut_i32ToStr, c.v, c.s);
    checkWriter(i32Str, c.v, c.s);
  }
}

TEST(Decimal, u64_and_i64_extremes) {
  checkWriter(Branchlut_u64ToStr, UINT64_MAX, std::string("18446744073709551615"));
  // 10^16 and the value just below it differ in length, 17 digits against 16, and the larger one
  // needs all its zeros written out.
  checkWriter(Branchlut_u64ToStr, uint64_t{10000000000000000ull}, std::string("1") + std::string(16, '0'));
  checkWriter(Branchlut_u64ToStr, uint64_t{9999999999999999ull}, std::string(16, '9'));
  checkWriter(Branchlut_u64ToStr, uint64_t{100000000}, std::string("100000000"));
  checkWriter(Branchlut_u64ToStr, uint64_t{0}, std::string("0"));
  // 2^32 is the first value that no longer fits in 32 bits.
  checkWriter(Branchlut_u64ToStr, uint64_t{4294967296ull}, std::string("4294967296"));
  checkWriter(Branchlut_i64ToStr, INT64_MIN, std::string("-9223372036854775808"));
  checkWriter(Branchlut_i64ToStr, INT64_MAX, std::string("9223372036854775807"));
  checkWriter(Branchlut_i64ToStr, int64_t{-1}, std::string("-1"));
  checkWriter(i64Str, int64_t{-10000000000000000ll}, std::string("-1") + std::string(16, '0'));
  checkWriter(u64Str, uint64_t{12345}, std::string("12345"));
}

// Every power of ten and its neighbours, against the C library.
TEST(Decimal, powers_of_ten_and_neighbours_match_printf) {
  char ref[32];
  uint64_t p = 1;
  // The last exponent is 19 because 10^19 is the largest power of ten below 2^64. With p = 10 the
  // inner loop tests 9, 10, 11, 19 and 45.
  for (int e = 0; e < 20; e++, p *= 10) {
    // Products past 2^64 wrap: still valid inputs.
    for (uint64_t v : {p - 1, p, p + 1, p * 2 - 1, p / 2 * 9}) {
      snprintf(ref, sizeof ref, "%" PRIu64, v);
      checkWriter(Branchlut_u64ToStr, v, ref);
      // Values from 2^63 up turn negative here, so the signed writer also gets large negative
      // input: 10^19 becomes -8446744073709551616.
      const auto s = static_cast<int64_t>(v);
      snprintf(ref, sizeof ref, "%" PRId64, s);
      checkWriter(Branchlut_i64ToStr, s, ref);
      // Negating INT64_MIN overflows, so it is left out here; the extremes test covers it with a
      // literal.
      if (s != INT64_MIN) {
        snprintf(ref, sizeof ref, "%" PRId64, -s);
        checkWriter(Branchlut_i64ToStr, -s, ref);
      }
      // Only values that survive the narrowing unchanged go to the 32-bit writers. The largest is
      // 1999999999, from p = 10^9, which also fits in int32_t, so negative 32-bit input comes from
      // the table test alone.
      if (v <= UINT32_MAX) {
        const auto v32 = static_cast<uint32_t>(v);
        snprintf(ref, sizeof ref, "%" PRIu32, v32);
        checkWriter(Branchlut_u32ToStr, v32, ref);
        snprintf(ref, sizeof ref, "%" PRId32, static_cast<int32_t>(v32));
        checkWriter(Branchlut_i32ToStr, static_cast<int32_t>(v32), ref);
      }
    }
  }
}

// Reference for the hex rule: minimal digits, with a 0 ahead of a leading
// letter digit that would otherwise stand alone.
std::string hexRef32(uint32_t v) {
  char s[16];
  snprintf(s, sizeof s, "%" PRIX32, v);
  std::string r = s;
  // 0xA00 prints as "A00", three digits with a letter in front, and becomes "0A00". 0x123 is odd
  // too but starts with a decimal digit and stays "123"; 0xFF is even and stays "FF".
  if (r.size() % 2 == 1 && r[0] >= 'A') r = "0" + r;
  return r;
}

// The rule for the leading digit applies to the high word only; the low word is padded to eight
// digits. 0xA00000000 gives "0A" and "00000000".
std::string hexRef64(uint64_t v) {
  const auto hi = static_cast<uint32_t>(v >> 32);
  // Without this return a small value would carry the padding of the low word: 0xFF would read
  // "0000000FF".
  if (hi == 0) return hexRef32(static_cast<uint32_t>(v));
  char lo[16];
  snprintf(lo, sizeof lo, "%08" PRIX32, static_cast<uint32_t>(v));
  return hexRef32(hi) + lo;
}

TEST(Hex, leading_byte_is_shortened_only_below_ten) {
  const struct {
    uint32_t v;
    const char *s;
  } cases[] = {
      {0, "0"},
      {9, "9"},
      {10, "0A"},
      {0x0F, "0F"},
      {0x10, "10"},
      {0x1A, "1A"},
      {0xFF, "FF"},
      {0x100, "100"},
      {0x123, "123"},
      {0x9FF, "9FF"},
      {0xA00, "0A00"},
      {0xFFFF, "FFFF"},
      {0x10000, "10000"},
      {0xB0000, "0B0000"},
      {0x1000000, "1000000"},
      {0xC000000, "0C000000"},
      {0x80000000u, "80000000"},
      {0xFFFFFFFFu, "FFFFFFFF"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.s);
    checkWriter(Branchlut16_u32ToStr, c.v, c.s);
    checkWriter(u32Hex, c.v, c.s);
    // The reference is held to the same literals, since the sweep below relies on it.
    EXPECT_EQ(hexRef32(c.v), c.s);
  }
}

// Negative numbers are written as a minus sign and the magnitude, not in two's complement: -10
// gives "-0A", with the leading-digit rule applied after the sign.
TEST(Hex, signed_and_64_bit_forms) {
  checkWriter(Branchlut16_i32ToStr, int32_t{-1}, std::string("-1"));
  checkWriter(Branchlut16_i32ToStr, int32_t{-10}, std::string("-0A"));
  checkWriter(Branchlut16_i32ToStr, INT32_MIN, std::string("-80000000"));
  checkWriter(i32Hex, INT32_MAX, std::string("7FFFFFFF"));
  checkWriter(Branchlut16_u64ToStr, uint64_t{1} << 32, std::string("100000000"));
  checkWriter(Branchlut16_u64ToStr, uint64_t{0xA00000000ull}, std::string("0A00000000"));
  checkWriter(Branchlut16_u64ToStr, UINT64_MAX, std::string("FFFFFFFFFFFFFFFF"));
  checkWriter(Branchlut16_u64ToStr, uint64_t{0xFFFFFFFFull}, std::string("FFFFFFFF"));
  checkWriter(u64Hex, uint64_t{0x0Bu}, std::string("0B"));
  checkWriter(Branchlut16_i64ToStr, INT64_MIN, std::string("-8000000000000000"));
  checkWriter(i64Hex, int64_t{-0x123456789ll}, std::string("-123456789"));
}

TEST(Hex, sweep_matches_reference) {
  // Shifted single bits and all-ones runs cover every length and lead byte.
  for (int s = 0; s < 64; s++) {
    // High bits shifted out of the unsigned value are simply lost, so each shift stays valid
    // input. A shift by 4 gives 0x10, 0xF, 0xAB0 and 0x90, which covers leading digits with and
    // without the extra 0.
    for (uint64_t v : {uint64_t{1} << s, (uint64_t{1} << s) - 1, uint64_t{0xAB} << s, uint64_t{9} << s}) {
      SCOPED_TRACE(v);
      checkWriter(Branchlut16_u64ToStr, v, hexRef64(v));
      if (v <= UINT32_MAX)
        checkWriter(Branchlut16_u32ToStr, static_cast<uint32_t>(v), hexRef32(static_cast<uint32_t>(v)));
    }
  }
}

// Empties the ring and returns its base.
char *freshRing() {
  // A slot of the maximal size starts at the base wherever the fill position was. Giving back
  // exactly the same range then puts the fill position at the base as well.
  char *base = getShare_H(SHARE_MAX_SLOT);
  retShare_H(base, SHARE_MAX_SLOT);
  return base;
}

TEST(Ring, integer_forms_pack_their_texts_back_to_back) {
  char *base = freshRing();
  // The eight calls run before any text is compared, so a call that overwrote an earlier text
  // would show up below.
  const char *a = u32ToStr(42);
  const char *b = i32ToStr(-7);
  const char *c = u64ToStr(UINT64_MAX);
  const char *d = i64ToHex(-10);
  const char *e = u32ToHex(0xA00);
  const char *f = i32ToHex(255);
  const char *g = u64ToHex(uint64_t{1} << 32);
  const char *h = i64ToStr(INT64_MIN);
  EXPECT_EQ(a, base);
  // "42" keeps 3 bytes with its terminator and UINT64_MAX keeps 21. The next text starts right
  // behind, so the addresses depend on the order of the calls above.
  EXPECT_EQ(b, a + 3);
  EXPECT_EQ(c, b + 3);
  EXPECT_EQ(d, c + 21);
  EXPECT_STREQ(a, "42");
  EXPECT_STREQ(b, "-7");
  EXPECT_STREQ(c, "18446744073709551615");
  EXPECT_STREQ(d, "-0A");
  EXPECT_STREQ(e, "0A00");
  EXPECT_STREQ(f, "FF");
  EXPECT_STREQ(g, "100000000");
  EXPECT_STREQ(h, "-9223372036854775808");
}

TEST(Ring, texts_survive_until_the_ring_wraps_round_to_them) {
  freshRing();
  const char *first = u32ToStr(1234567890);  // 11 bytes kept
  // Each later text keeps 11 bytes; 2048 / 11 = 186 slots before the wrap
  // reaches the first one again.
  for (int i = 0; i < 180; i++)
    ASSERT_STREQ(u32ToStr(1000000000u + static_cast<uint32_t>(i)), std::to_string(1000000000 + i).c_str());
  // By now 181 texts of 11 bytes have taken 1991 of the 2048 bytes, so the first one must still be
  // whole.
  EXPECT_STREQ(first, "1234567890");
  std::vector<const char *> seen;
  // Another 200 texts need 2200 bytes, more than the whole ring, so they must pass over the first
  // text.
  for (int i = 0; i < 200; i++) seen.push_back(u32ToStr(4000000000u + static_cast<uint32_t>(i)));
  EXPECT_NE(std::string(first), "1234567890");  // overwritten after the wrap
  EXPECT_STREQ(seen.back(), "4000000199");
}

// One row for a fixed-point writer. The same type serves the signed and unsigned, 32-bit and
// 64-bit writers.
struct FloatCase {
  // Cast to the writer's own type before the call, so UINT64_MAX has to be given as -1.
  int64_t value;
  // decimals is the number of digits behind the point, with negative counts acting as 0; a nonzero
  // plus puts a + before values that are not negative.
  int decimals, plus;
  const char *text;
};

template <typename T>
void checkFloat(int (*writer)(T, int, int, char *), const FloatCase &c) {
  SCOPED_TRACE(std::string(c.text) + " from " + std::to_string(c.value) + "," + std::to_string(c.decimals));
  char buf[64];
  memset(buf, kSentinel, sizeof buf);
  const int n = writer(static_cast<T>(c.value), c.decimals, c.plus, buf);
  EXPECT_EQ(std::string(buf), c.text);
  // "1.23" must return 5.
  EXPECT_EQ(n, static_cast<int>(strlen(c.text)) + 1);  // terminator counted
  for (size_t i = strlen(c.text) + 1; i < sizeof buf; i++) ASSERT_EQ(buf[i], kSentinel) << "byte " << i << " written";
}

TEST(FixedPoint, unsigned_writer) {
  // Values with fewer digits than decimals are filled with zeros behind "0.": 5 with 3 decimals is
  // "0.005". With 0 decimals the point is dropped too.
  const FloatCase cases[] = {
      {123, 2, 0, "1.23"},
      {5, 3, 0, "0.005"},
      {0, 2, 0, "0.00"},
      {0, 0, 0, "0"},
      {7, 0, 1, "+7"},
      {100, 2, 1, "+1.00"},
      {99, 2, 0, "0.99"},
      {100, 2, 0, "1.00"},
      {10, 1, 0, "1.0"},
      {9, 1, 0, "0.9"},
      {12345, 5, 0, "0.12345"},
      {12345, 4, 0, "1.2345"},
      {4294967295, 10, 0, "0.4294967295"},
      {4294967295, 9, 0, "4.294967295"},
      {4294967295, 0, 0, "4294967295"},
      {1, 12, 0, "0.000000000001"},
      {250, -3, 0, "250"},
  };
  for (const auto &c : cases) checkFloat(u32Float, c);
  checkFloat(u64Float, FloatCase{-1, 20, 0, "0.18446744073709551615"});  // UINT64_MAX
  checkFloat(u64Float, FloatCase{-1, 1, 1, "+1844674407370955161.5"});
  checkFloat(u64Float, FloatCase{5, 3, 0, "0.005"});
}

TEST(FixedPoint, signed_writer) {
  // The minus sign appears whatever plus says, and also when the integer part is 0, as in
  // "-0.005". Zero counts as positive, so it gets a + on request.
  const FloatCase cases[] = {
      {-15, 1, 0, "-1.5"},
      {-15, 1, 1, "-1.5"},
      {15, 1, 1, "+1.5"},
      {15, 1, 0, "1.5"},
      {-5, 3, 0, "-0.005"},
      {0, 2, 1, "+0.00"},
      {-1, 0, 0, "-1"},
      {INT32_MIN, 2, 0, "-21474836.48"},
      {INT32_MAX, 0, 1, "+2147483647"},
      {-100, 2, 0, "-1.00"},
  };
  for (const auto &c : cases) checkFloat(i32Float, c);
  checkFloat(i64Float, FloatCase{INT64_MIN, 18, 0, "-9.223372036854775808"});
  checkFloat(i64Float, FloatCase{INT64_MAX, 19, 1, "+0.9223372036854775807"});
  checkFloat(i64Float, FloatCase{-42, 4, 0, "-0.0042"});
}

TEST(FixedPoint, ring_forms) {
  freshRing();
  const char *a = u32ToFloat(5, 3, 0);
  const char *b = i32ToFloat(-15, 1, 0);
  EXPECT_STREQ(a, "0.005");
  EXPECT_STREQ(b, "-1.5");
  // "0.005" takes 6 bytes with its terminator; the unused rest of its slot has gone back to the
  // ring.
  EXPECT_EQ(b, a + 6);
  EXPECT_STREQ(u64ToFloat(UINT64_MAX, 20, 1), "+0.18446744073709551615");
  EXPECT_STREQ(i64ToFloat(INT64_MIN, 0, 0), "-9223372036854775808");
  // More decimals than the usual slot holds: the slot grows.
  const std::string many = u32ToFloat(5, 40, 0);
  EXPECT_EQ(many, "0." + std::string(39, '0') + "5");
  EXPECT_EQ(std::string(i64ToFloat(-5, 70, 0)), "-0." + std::string(69, '0') + "5");
  // More than the ring can hold: empty text, no overrun.
  EXPECT_STREQ(u32ToFloat(5, 5000, 0), "");
  // The text would need 2 + 2044 + 1 = 2047 bytes, one less than the ring's 2048, and still the
  // result is the empty text rather than a null pointer.
  EXPECT_STREQ(i64ToFloat(5, 2044, 0), "");
}

TEST(FixedPoint, reader) {
  // The result is the number times 10^decimals. Surplus digits are cut, not rounded ("1.25" with 1
  // decimal gives 12), missing ones count as zero ("7" with 2 gives 700), and whole numbers out of
  // range stop at the int32_t limits.
  const struct {
    const char *text;
    // maxLen counts characters of the text: "12.5" cut to 3 reads "12." and gives 1200, while 4
    // lets the 5 in and gives 1250.
    int decimals, maxLen;
    int32_t expected;
  } cases[] = {
      {"1.5", 2, 32, 150},
      {"1.25", 1, 32, 12},
      {"-1.5", 1, 32, -15},
      {"7", 2, 32, 700},
      {".5", 1, 32, 5},
      {"abc", 2, 32, 0},
      {"2.", 2, 32, 200},
      {"-0.5", 1, 32, -5},
      {"-.5", 1, 32, -5},
      {"+.5", 1, 32, 5},
      {" 12.34", 2, 32, 1234},
      {"+3.1", 1, 32, 31},
      {"1.x5", 2, 32, 105},
      {"12.5", 2, 2, 1200},
      {"12.5", 2, 3, 1200},
      {"12.5", 2, 4, 1250},
      {"3.9", 0, 32, 3},
      {"0.123456789", 9, 32, 123456789},
      {"", 2, 32, 0},
      {"2147483647", 0, 32, INT32_MAX},
      {"-2147483648", 0, 32, INT32_MIN},
      {"99999999999", 0, 32, INT32_MAX},
      {"-99999999999", 0, 32, INT32_MIN},
      {"-", 1, 32, 0},
      {".", 1, 32, 0},
      {"- 5", 1, 32, 0},
      {"5", -2, 32, 5},
      {"1.5", 2, 0, 0},
      {"25e3", 1, 32, 250},
      {"-3.25", 2, 32, -325},
      {"1.05", 2, 32, 105},
      {"0.5", 40, 32, 0},  // 10^40 is 0 modulo 2^32
  };
  for (const auto &c : cases)
    EXPECT_EQ(i32FmFloatN(c.text, c.decimals, c.maxLen), c.expected)
        << '"' << c.text << "\" decimals " << c.decimals << " maxLen " << c.maxLen;
  EXPECT_EQ(i32FmFloatN(nullptr, 2, 32), 0);
  EXPECT_EQ(i32FmFloat("21.5", 1), 215);
  // The default bound is 32 characters.
  const std::string padded = std::string(31, ' ') + "42";
  // The bound of 32 covers the 31 blanks and the 4, so the 2 is not read. Leading blanks count
  // towards it.
  EXPECT_EQ(i32FmFloat(padded.c_str(), 0), 4);
}

TEST(FixedPoint, written_text_reads_back_to_the_same_value) {
  uint32_t seed = 5;
  auto next = [&seed] {
    // The fixed seed makes each run test the same values. The low bits of such a generator repeat
    // after few steps, so they are shifted away.
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  const int32_t edges[] = {0, 1, -1, 9, -9, 10, -10, 99, 100, -100, 12345, INT32_MAX, INT32_MIN, INT32_MIN + 1};
  for (int round = 0; round < 4000; round++) {
    // The first 84 rounds take each of the 14 edge values with 0 to 5 decimals: round 15 is
    // edges[1] with 1 decimal. Later rounds shift a random value right by 0 to 30 bits, which
    // keeps the sign and mixes small and large magnitudes.
    const int32_t v =
        round < 14 * 6 ? edges[round % 14] : static_cast<int32_t>(next() ^ (next() << 16)) >> (next() % 31);
    const int decimals = round < 14 * 6 ? round / 14 : static_cast<int>(next() % 9);
    char buf[40];
    i32Float(v, decimals, static_cast<int>(round & 1), buf);
    // Reading with the same decimals must be exact, because the writer puts out just that many
    // digits and the text stays far below the reader's 32-character bound.
    ASSERT_EQ(i32FmFloat(buf, decimals), v) << buf << " decimals " << decimals;
  }
}

}  // namespace
