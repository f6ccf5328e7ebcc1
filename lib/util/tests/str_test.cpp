/*
 * Tests the text helpers: the shared ring of temporary slots, bounded and case-insensitive search,
 * edit distance, and the conversion of identifiers to readable words. The ring keeps its fill
 * position between tests, so those that compare positions start with freshRing. The search and
 * distance functions are also run on random texts from Rng, where std::string::find or general
 * properties of a distance supply the expected result.
 */
#include "util/str.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Empties the ring and returns its base: a maximal slot always starts at 0.
char *freshRing() {
  char *base = getShare_H(SHARE_MAX_SLOT);
  // Works only with the size just requested, because a range is taken back only if it ends at the
  // fill position.
  retShare_H(base, SHARE_MAX_SLOT);
  return base;
}

TEST(TextRing, slots_follow_each_other_and_wrap_when_reaching_the_end) {
  char *base = freshRing();
  for (int i = 0; i < 7; i++) {
    char *p = getShare_H(256);
    EXPECT_EQ(p - base, 256 * i) << "slot " << i;
    EXPECT_EQ(p[0], '\0');
  }
  // 1792 + 256 ends exactly at the end of the ring: starts over.
  EXPECT_EQ(getShare_H(256), base);
  // The wrapped slot covers bytes 0 to 255, so the next one follows at 256.
  EXPECT_EQ(getShare_H(1) - base, 256);
}

TEST(TextRing, slot_is_handed_out_with_a_nul_first_byte) {
  char *base = freshRing();
  // Makes the byte nonzero first, so that the check below proves getShare_H itself cleared it.
  base[0] = 'x';
  EXPECT_EQ(getShare_H(8), base);
  EXPECT_EQ(base[0], '\0');
}

TEST(TextRing, giving_back_the_tail_moves_the_next_slot_up) {
  char *base = freshRing();
  char *p = getShare_H(32);
  // 4 + 28 = 32 is the fill position, so the range is accepted and the next slot starts at offset
  // 4.
  retShare_H(p + 4, 28);
  EXPECT_EQ(getShare_H(16), p + 4);
  EXPECT_EQ(p, base);
}

TEST(TextRing, giving_back_a_range_that_is_not_last_changes_nothing) {
  char *base = freshRing();
  char *p = getShare_H(32);
  retShare_H(p, 16);      // ends before the fill position
  retShare_H(p + 4, 30);  // ends after it
  retShare_H(nullptr, 5);
  EXPECT_EQ(getShare_H(1), base + 32);
}

TEST(TextRing, oversized_request_gets_no_slot) {
  char *base = freshRing();
  EXPECT_EQ(getShare_H(SHARE_SIZE), nullptr);
  // Added to a fill position in 32 bits, this size would wrap round to a small end offset, so a
  // plain comparison of the sum with the ring size would let it through.
  EXPECT_EQ(getShare_H(0xFFFFFFFFu), nullptr);
  EXPECT_EQ(getShare_H(1), base);  // ring untouched
  EXPECT_EQ(getShare_H(SHARE_MAX_SLOT), base);
}

struct SearchCase {
  const char *str, *pattern;
  // The match must start at an offset below len, but may run past it.
  int32_t len;
  int expected;  // offset of the match, -1 for none
};

// Takes the search function as a parameter, so that the exact and the case-insensitive search
// share it. Addresses are compared, which proves where the match was found.
void checkSearch(const char *(*search)(const char *, const char *, int32_t), const SearchCase &c) {
  SCOPED_TRACE(std::string(c.str) + " / " + c.pattern + " / " + std::to_string(c.len));
  const char *r = search(c.str, c.pattern, c.len);
  if (c.expected < 0)
    EXPECT_EQ(r, nullptr);
  else
    EXPECT_EQ(r, c.str + c.expected);
}

TEST(Search, bounded_search_limits_only_the_start_position) {
  // "bc" in "abc" starts at 1, so a len of 1 finds nothing, while 2 finds it although the match
  // ends at 3. A negative len finds nothing, and an empty pattern matches even with 0.
  const SearchCase cases[] = {
      {"abc", "bc", 1, -1}, {"abc", "bc", 2, 1},     {"abc", "", 0, 0},           {"", "", 5, 0},
      {"", "a", 5, -1},     {"abc", "abcd", 10, -1}, {"aab", "ab", 2, 1},         {"abab", "ab", 4, 0},
      {"xxab", "ab", 3, 2}, {"xxab", "ab", 2, -1},   {"abc", "c", 0x7fffffff, 2}, {"abc", "a", 0, -1},
      {"abc", "a", -1, -1}, {"ABC", "bc", 10, -1},
  };
  for (const auto &c : cases) checkSearch(strnstr_h, c);
}

TEST(Search, case_insensitive_search_folds_both_sides) {
  const SearchCase cases[] = {
      {"rx|tack", "TaCk", 100, 3}, {"RX|TACK", "tack", 100, 3}, {"rx|tack", "TaCk", 3, -1},
      {"rx|tack", "TaCk", 4, 3},   {"abc", "", 0, 0},           {"abc", "ABCD", 100, -1},
  };
  for (const auto &c : cases) checkSearch(strncasestr, c);
}

TEST(Search, strcasestr_is_unbounded_case_insensitive_search) {
  const char *s = "Enable PROBE logging";
  EXPECT_EQ(strcasestr(s, "probe"), s + 7);
  EXPECT_EQ(strcasestr(s, "ProBe Log"), s + 7);
  EXPECT_EQ(strcasestr(s, "probes"), nullptr);
  EXPECT_EQ(strcasestr(s, ""), s);
}

TEST(Levenshtein, distances) {
  // Upper and lower case count as different characters, and swapping two neighbours costs two
  // edits, as in "abc" to "acb".
  struct Case {
    const char *a, *b;
    int expected;
  } const cases[] = {
      {"flaw", "lawn", 2}, {"", "abc", 3},           {"abc", "", 3}, {"same", "same", 0}, {"ab", "AB", 2},
      {"", "", 0},         {"kitten", "sitting", 3}, {"a", "b", 1},  {"abc", "acb", 2},
  };
  for (const auto &c : cases) EXPECT_EQ(levenshtein(c.a, c.b), c.expected) << c.a << " / " << c.b;
}

TEST(Levenshtein, compares_only_the_first_128_characters) {
  const std::string a200(200, 'a'), b200(200, 'b'), a128(128, 'a');
  EXPECT_EQ(levenshtein(a200.c_str(), b200.c_str()), 128);
  EXPECT_EQ(levenshtein(a200.c_str(), ""), 128);
  EXPECT_EQ(levenshtein(a200.c_str(), a128.c_str()), 0);
  // The texts differ only in their 129th character, which is no longer compared.
  EXPECT_EQ(levenshtein((a128 + "x").c_str(), (a128 + "y").c_str()), 0);
}

TEST(Levenshtein, gives_its_work_row_back_to_the_ring) {
  freshRing();
  // Takes one byte and returns it just to learn where the next slot would start; the same address
  // must come back after the call.
  char *before = getShare_H(1);
  retShare_H(before, 1);
  levenshtein("kitten", "sitting");
  EXPECT_EQ(getShare_H(1), before);
}

TEST(Readable, camel_case_becomes_upper_case_words) {
  // A blank goes only between a lower-case letter and an upper-case one. "x9Y" gets none because a
  // digit stands before the Y, and "already SPACED" does not get a second one.
  struct Case {
    const char *in, *out;
  } const cases[] = {
      {"socketPath", "SOCKET PATH"},
      {"cLogEnabled", "C LOG ENABLED"},
      {"ABC", "ABC"},
      {"", ""},
      {"aB", "A B"},
      {"already SPACED", "ALREADY SPACED"},
      {"x9Y", "X9Y"},
      {"endsLow", "ENDS LOW"},
  };
  for (const auto &c : cases) {
    EXPECT_STREQ(camelCaseToReadable(c.in), c.out) << c.in;
    EXPECT_STREQ(pascalCaseToReadable(c.in), c.out) << c.in;
  }
}

TEST(Readable, output_stops_at_255_characters_and_drops_a_blank_that_does_not_fit) {
  // The 255 leading letters fill the text completely, so neither the blank before B nor the
  // letters behind it appear.
  const std::string in = std::string(254, 'a') + "aBc";
  const std::string out = camelCaseToReadable(in.c_str());
  EXPECT_EQ(out, std::string(255, 'A'));
  const std::string longer(400, 'q');
  EXPECT_EQ(std::string(camelCaseToReadable(longer.c_str())), std::string(255, 'Q'));
}

TEST(Readable, next_ring_slot_starts_right_after_the_text) {
  freshRing();
  const char *a = camelCaseToReadable("oneTwo");
  const char *b = camelCaseToReadable("x");
  // "ONE TWO" keeps 8 bytes with its terminator.
  EXPECT_EQ(b, a + 8);
  EXPECT_STREQ(a, "ONE TWO");
}

// Random texts over a small alphabet so matches are frequent.
struct Rng {
  // Set by each test to a fixed number, so a failing round can be repeated.
  uint32_t seed;
  uint32_t next() {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  }
  // Returns 0 to maxLen characters, so empty texts occur as well. The alphabet must not be empty,
  // since its length is used as a divisor.
  std::string text(uint32_t maxLen, const char *alphabet) {
    const size_t k = strlen(alphabet);
    std::string s(next() % (maxLen + 1), ' ');
    for (char &c : s) c = alphabet[next() % k];
    return s;
  }
};

std::string lower(std::string s) {
  // The cast matters where char is signed: tolower is undefined for negative values other than
  // EOF.
  for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(Search, random_texts_agree_with_std_find) {
  Rng rng{7};
  for (int round = 0; round < 5000; round++) {
    const std::string str = rng.text(12, "abAB|");
    const std::string pat = rng.text(3, "abAB|");
    // A bound of 0 to 15 against at most 12 characters falls both inside the text and behind its
    // end.
    const auto len = static_cast<int32_t>(rng.next() % 16);
    const size_t at = str.find(pat);
    const size_t atFolded = lower(str).find(lower(pat));
    // An empty pattern matches at str whatever the bound.
    auto expected = [&](size_t pos) -> const char * {
      if (pat.empty()) return str.c_str();
      return pos != std::string::npos && pos < static_cast<size_t>(len) ? str.c_str() + pos : nullptr;
    };
    // Both sides are const char pointers, so this compares addresses and not the texts behind
    // them.
    ASSERT_EQ(strnstr_h(str.c_str(), pat.c_str(), len), expected(at)) << str << " / " << pat << " / " << len;
    ASSERT_EQ(strncasestr(str.c_str(), pat.c_str(), len), expected(atFolded)) << str << " / " << pat;
    ASSERT_EQ(strcasestr(str.c_str(), pat.c_str()), atFolded == std::string::npos ? nullptr : str.c_str() + atFolded);
  }
}

TEST(Levenshtein, random_pairs_respect_the_metric_bounds) {
  Rng rng{11};
  for (int round = 0; round < 2000; round++) {
    // At most 20 characters keeps the pairs clear of the 128-character limit, which would break
    // the last check below.
    const std::string a = rng.text(20, "abc"), b = rng.text(20, "abc");
    const int d = levenshtein(a.c_str(), b.c_str());
    const int m = static_cast<int>(a.size()), n = static_cast<int>(b.size());
    // An edit changes the length by at most one, so the difference in length is the least possible
    // distance. Replacing the common part and adding the rest never takes more than the longer
    // length.
    ASSERT_GE(d, std::abs(m - n)) << a << " / " << b;
    ASSERT_LE(d, std::max(m, n)) << a << " / " << b;
    ASSERT_EQ(d, levenshtein(b.c_str(), a.c_str())) << a << " / " << b;
    ASSERT_EQ(d == 0, a == b) << a << " / " << b;
  }
}

}  // namespace
