// Fuzz entry for the library's readers of outside text: the option parser over
// an arbitrary argument vector, the name and mask readers, the fixed-point
// reader and the substring searches. Built for libFuzzer with clang, and as a
// replay of the kept corpus in every build.
//
// Input: byte 0 picks the reader (bits 1-0) and carries its flags (bits 7-2);
// byte 1 and, for the fixed-point reader, byte 2 are numeric parameters; the
// rest is the text. Besides running under the sanitizers, every reader's
// result is checked against what must hold for any input (a plain reference
// search, round trips through the writers, the parser's invariants); a
// violation aborts, which libFuzzer reports as a crash.
#include "util/enum.h"
#include "util/numtext.h"
#include "util/option.h"
#include "util/str.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "util fuzz: %s\n", what);
    abort();
  }
}

// ---- option parser ----

constexpr OptionItem_t kOptions[] = {
    {'P', OPTION_ARG_REQUIRED, "socketPath", "[path]", "socket path"},
    {'a', OPTION_ARG_NONE, "all", "", "all"},
    {'b', OPTION_ARG_NONE, "bee", "", "bee"},
    {'v', OPTION_ARG_OPTIONAL, "verbose", "[level]", "verbosity"},
    {'5', OPTION_ARG_NONE, "five", "", "a digit letter, reachable inside clusters"},
    {0, OPTION_ARG_REQUIRED, "longOnly", "[x]", "no letter"},
    {'x', OPTION_ARG_NONE, nullptr, "", "no long name"},
    {0, 0, nullptr, nullptr, nullptr},
};

bool isPlain(const char *s) {
  if (s[0] != '-') return true;
  if (s[1] == '-') return s[2] == '\0';
  return s[1] == '\0' || (s[1] >= '0' && s[1] <= '9');
}

bool pointsInto(const char *p, const std::vector<std::string> &words) {
  for (const auto &w : words)
    if (p >= w.data() && p <= w.data() + w.size()) return true;
  return false;
}

bool isRowName(const char *p) {
  for (const OptionItem_t *it = kOptions; it->help != nullptr; it++)
    if (p == it->longName) return true;
  return false;
}

void fuzzOptions(uint8_t flags, const uint8_t *text, size_t len) {
  const int permute = flags & 1;
  std::vector<std::string> words = {"prog"};
  size_t chars = 0;
  for (size_t at = 0; at <= len && words.size() < 256;) {
    const auto *end = static_cast<const uint8_t *>(memchr(text + at, 0, len - at));
    const size_t n = end != nullptr ? static_cast<size_t>(end - (text + at)) : len - at;
    words.emplace_back(reinterpret_cast<const char *>(text + at), n);
    chars += n + 1;
    at += n + 1;
  }
  std::vector<char *> argv;
  for (auto &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const std::vector<char *> before = argv;
  const int count = static_cast<int>(words.size());

  OptionState_t st;
  Option_Init(&st, argv.data(), permute);
  int firstError = 0, lastOpt = 0;
  // Every call moves on by an element or a letter.
  for (size_t calls = 0;; calls++) {
    check(calls <= chars + 2, "parsing does not end");
    const int from = st.index;
    const int r = Option_Long(&st, kOptions);
    check(st.index >= 1 && st.index <= count, "index outside argv");
    check(st.subIndex >= 0, "negative subIndex");
    if (r == OPTION_END) {
      check(st.opt == 0 && st.longName == nullptr && st.arg == nullptr, "END leaves a result behind");
      break;
    }
    // An element done with now stands at from; it was an option.
    if (st.index > from) check(!isPlain(argv[static_cast<size_t>(from)]), "a plain argument parsed as an option");
    check(st.arg == nullptr || pointsInto(st.arg, words), "arg outside argv");
    check(st.longName == nullptr || isRowName(st.longName) || pointsInto(st.longName, words),
          "longName outside argv and table");
    if (r == OPTION_UNKNOWN || r == OPTION_MISSING_ARG || r == OPTION_UNEXPECTED_ARG) {
      if (firstError == 0) firstError = r;
    } else {
      check(r == st.opt, "matched code differs from opt");
      check(st.longName == nullptr || isRowName(st.longName), "match names no row");
    }
    if (r == OPTION_MISSING_ARG) check(st.arg == nullptr, "'-' with an argument");
    lastOpt = st.opt;
  }

  // The same pointers, reordered at most; plain arguments last.
  std::vector<char *> sortedBefore = before, sortedAfter = argv;
  std::sort(sortedBefore.begin(), sortedBefore.end());
  std::sort(sortedAfter.begin(), sortedAfter.end());
  check(sortedBefore == sortedAfter, "argv lost or doubled an element");
  if (permute) {
    for (int i = st.index; i < count; i++)
      check(isPlain(argv[static_cast<size_t>(i)]), "option left behind the plain arguments");
  } else {
    check(argv == before, "argv reordered without permutation");
  }

  // Option_LastOpt over the original vector stops at the first error.
  std::vector<std::string> again(words);
  std::vector<char *> argv2;
  for (auto &w : again) argv2.push_back(w.data());
  argv2.push_back(nullptr);
  Option_Init(&st, argv2.data(), permute);
  const int last = Option_LastOpt(&st, kOptions);
  check(last == (firstError != 0 ? firstError : lastOpt), "Option_LastOpt disagrees with Option_Long");
}

// ---- name and mask readers ----

// uplinkd's log types, and a table whose names share a prefix.
constexpr EnumItem_t kLogTypes[] = {
    {"TX", 0x1}, {"TACK", 0x2}, {"RX", 0x4}, {"RACK", 0x8}, {"RET", 0x10}, {"PROBE", 0x20}, {nullptr, 0},
};
constexpr EnumItem_t kPrefixed[] = {
    {"LOG_TX", 0x1}, {"LOG_RX", 0x4}, {"LOG", 0x100}, {"", 0x200}, {"LOG_TACK", 0x2}, {nullptr, 0},
};

std::string folded(std::string s) {
  for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// First occurrence of pattern starting before position bound (and before the
// end of text), as a plain string search would give it; -1 for none.
long referenceFind(const std::string &text, const std::string &pattern, long bound, bool fold) {
  if (pattern.empty()) return 0;
  const std::string t = fold ? folded(text) : text, p = fold ? folded(pattern) : pattern;
  const size_t at = t.find(p);
  return at != std::string::npos && static_cast<long>(at) < bound ? static_cast<long>(at) : -1;
}

uint32_t referenceMask(const EnumItem_t *items, const std::string &text, int32_t offset, int32_t len, bool fold) {
  uint32_t result = 0;
  for (const EnumItem_t *it = items; it->name != nullptr; it++) {
    const std::string name = it->name;
    const size_t off = offset > 0 ? static_cast<size_t>(offset) : 0;
    if (name.size() < off) continue;
    const std::string part = name.substr(off);
    // The whole name must lie within the first len characters.
    const long starts = static_cast<long>(len) - static_cast<long>(part.size()) + 1;
    if (starts <= 0) continue;
    const long at = referenceFind(text, part, starts, fold);
    if (at < 0) continue;
    const auto a = static_cast<size_t>(at), e = a + part.size();
    if ((a == 0 || text[a - 1] == '|') && (e == text.size() || text[e] == '|')) result |= it->value;
  }
  return result;
}

int32_t referenceName(const EnumItem_t *items, const std::string &text, int32_t offset, int32_t n, bool fold) {
  const size_t limit = n < 0 ? SIZE_MAX : static_cast<size_t>(n);
  for (const EnumItem_t *it = items; it->name != nullptr; it++) {
    const std::string name = it->name;
    const size_t off = offset > 0 ? static_cast<size_t>(offset) : 0;
    if (name.size() < off) continue;
    const std::string a = (fold ? folded(text) : text).substr(0, std::min(limit, text.size()));
    const std::string b = (fold ? folded(name) : name).substr(off);
    if (a == b.substr(0, std::min(limit, b.size()))) return static_cast<int32_t>(it->value);
  }
  return -1;
}

// A list writer's output in an exact-size buffer: a whole list or one cut
// short with dots, terminated within the buffer.
void checkList(const char *buf, int n, int32_t size, const std::string &whole) {
  check(n >= 0 && n < size && buf[n] == '\0', "list writer ran past its buffer");
  const std::string got(buf, static_cast<size_t>(n));
  if (got == whole) return;
  if (size < 4) {
    check(got == std::string(static_cast<size_t>(size - 1), '.'), "tiny buffer holds more than dots");
    return;
  }
  check(got.size() >= 3 && got.compare(got.size() - 3, 3, "...") == 0, "cut list without dots");
  const std::string kept = got.substr(0, got.size() - 3);
  check(kept.size() < whole.size() && whole.compare(0, kept.size(), kept) == 0, "cut list is not a prefix");
  check(kept.empty() || whole[kept.size()] == '|', "cut inside an entry");
}

void fuzzMasks(uint8_t flags, int8_t param, const uint8_t *bytes, size_t len) {
  const std::string text(reinterpret_cast<const char *>(bytes), strnlen(reinterpret_cast<const char *>(bytes), len));
  const char *s = text.c_str();
  const int32_t offset = flags & 7;
  const int32_t n = param;
  const EnumItem_t *items = (flags & 8) ? kPrefixed : kLogTypes;

  check(Enum_FmStr_H(items, s) == referenceName(items, text, 0, -1, false), "Enum_FmStr_H");
  check(Enum_FmStrCase_H(items, s) == referenceName(items, text, 0, -1, true), "Enum_FmStrCase_H");
  check(Enum_FmStrN_H(items, s, offset, n) == referenceName(items, text, offset, n, false), "Enum_FmStrN_H");
  check(Enum_FmStrNCase_H(items, s, offset, n) == referenceName(items, text, offset, n, true), "Enum_FmStrNCase_H");

  check(Enum_FmMaskN_H(items, s, offset, n) == referenceMask(items, text, offset, n, false), "Enum_FmMaskN_H");
  check(Enum_FmMaskNCase_H(items, s, offset, n) == referenceMask(items, text, offset, n, true), "Enum_FmMaskNCase_H");
  const uint32_t mask = Enum_FmMaskCase_H(items, s);
  check(mask == referenceMask(items, text, 0, INT32_MAX, true), "Enum_FmMaskCase_H");

  // What the mask writer makes reads back as the same mask.
  if (items == kLogTypes) {
    char whole[MASK_SLOT_SIZE];
    const int w = Enum_ToMask_H(items, mask, whole, sizeof whole);
    check(Enum_FmMask_H(items, whole) == mask, "mask text does not read back");
    const char **arr = Enum_ToMaskArr_H(items, mask);
    std::string joined;
    for (; *arr != nullptr; arr++) joined += (joined.empty() ? "" : "|") + std::string(*arr);
    check(joined == std::string(whole, static_cast<size_t>(w)), "name array differs from mask text");
    // Truncation in every small buffer, each exactly its size.
    const auto size = static_cast<int32_t>(static_cast<uint8_t>(param) % 40) + 1;
    char *small = static_cast<char *>(malloc(static_cast<size_t>(size)));
    checkList(small, Enum_ToMask_H(items, mask, small, size), size, whole);
    free(small);
  }

  // Plain bit lists and binary digits.
  const uint32_t bits = u32FmMaskN(s, n);
  check(u32FmMask(u32ToMask(bits)) == bits, "bit list does not read back");
  const uint32_t digits = u32FmFlagN(s, n);
  check(u32FmFlag(u32ToFlag(digits)) == digits, "binary digits do not read back");
  const auto size = static_cast<int32_t>(static_cast<uint8_t>(param) % 100) + 1;
  char *buf = static_cast<char *>(malloc(static_cast<size_t>(size)));
  char whole[MASK_SLOT_SIZE];
  u32MaskN(bits, 32, whole, sizeof whole);
  checkList(buf, u32MaskN(bits, 32, buf, size), size, whole);
  free(buf);
}

// ---- fixed-point reader ----

void fuzzFixedPoint(uint8_t flags, uint8_t p1, uint8_t p2, const uint8_t *bytes, size_t len) {
  const int decimals = static_cast<int>(p1 % 40) - 2;  // a few negative counts too
  const auto maxLen = static_cast<int>(p2) - 8;

  // The reader must stay within maxLen characters: an exact-size copy
  // without a terminator lets the sanitizer see any read beyond.
  if (len > 0) {
    char *exact = static_cast<char *>(malloc(len));
    memcpy(exact, bytes, len);
    const int32_t bounded = i32FmFloatN(exact, decimals, static_cast<int>(len));
    const std::string z(reinterpret_cast<const char *>(bytes), len);
    check(bounded == i32FmFloatN(z.c_str(), decimals, static_cast<int>(len)), "terminator changes the value");
    free(exact);
  }

  const std::string text(reinterpret_cast<const char *>(bytes), strnlen(reinterpret_cast<const char *>(bytes), len));
  const int32_t r = i32FmFloatN(text.c_str(), decimals, maxLen);
  const std::string head = maxLen > 0 ? text.substr(0, static_cast<size_t>(maxLen)) : std::string();
  check(r == i32FmFloatN(head.c_str(), decimals, INT_MAX), "maxLen is not a plain cut");

  // Without decimals the integer part is what strtol reads, held to 32 bits.
  if (decimals <= 0) {
    const long long v = strtoll(head.c_str(), nullptr, 10);
    check(r == static_cast<int32_t>(std::clamp<long long>(v, INT32_MIN, INT32_MAX)),
          "integer part differs from strtol");
  }

  // Writer and reader agree on every value the input spells.
  int32_t value = 0;
  memcpy(&value, bytes, std::min(len, sizeof value));
  const int d = p1 % 29;  // the text then fits the reader's 32 characters
  check(i32FmFloat(i32ToFloat(value, d, flags & 1), d) == value, "fixed-point text does not read back");
}

// ---- searches ----

void fuzzSearches(uint8_t flags, int8_t param, const uint8_t *bytes, size_t len) {
  const char *s = reinterpret_cast<const char *>(bytes);
  const size_t strLen = strnlen(s, len);
  const std::string str(s, strLen);
  const size_t rest = strLen < len ? strLen + 1 : len;
  const std::string pattern(s + rest, strnlen(s + rest, len - rest));
  const int32_t bound = (flags & 1) ? INT32_MAX : param;

  auto offsetOf = [&](const char *p) { return p != nullptr ? static_cast<long>(p - str.c_str()) : -1L; };
  const long limit = std::min<long>(bound, static_cast<long>(str.size()));
  const long exact = referenceFind(str, pattern, limit, false);
  const long caseless = referenceFind(str, pattern, limit, true);
  check(offsetOf(strnstr_h(str.c_str(), pattern.c_str(), bound)) == exact, "strnstr_h");
  check(offsetOf(strncasestr(str.c_str(), pattern.c_str(), bound)) == caseless, "strncasestr");
  check(offsetOf(strcasestr(str.c_str(), pattern.c_str())) ==
            referenceFind(str, pattern, static_cast<long>(str.size()), true),
        "strcasestr");

  const int d = levenshtein(str.c_str(), pattern.c_str());
  const long m = std::min<long>(static_cast<long>(str.size()), 128),
             n = std::min<long>(static_cast<long>(pattern.size()), 128);
  check(d == levenshtein(pattern.c_str(), str.c_str()), "levenshtein is not symmetric");
  check(d >= std::labs(m - n) && d <= std::max(m, n), "levenshtein outside its bounds");
  check((d == 0) == (str.substr(0, 128) == pattern.substr(0, 128)), "levenshtein zero for different texts");

  const char *readable = camelCaseToReadable(str.c_str());
  check(strlen(readable) <= READABLE_SLOT_SIZE - 1, "readable text beyond its slot");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const uint8_t flags = static_cast<uint8_t>(data[0] >> 2);
  switch (data[0] & 3) {
    case 0:
      fuzzOptions(flags, data + 1, size - 1);
      break;
    case 1:
      fuzzMasks(flags, static_cast<int8_t>(data[1]), data + 2, size - 2);
      break;
    case 2:
      fuzzFixedPoint(flags, data[1], data[2], data + 3, size - 3);
      break;
    default:
      fuzzSearches(flags, static_cast<int8_t>(data[1]), data + 2, size - 2);
      break;
  }
  return 0;
}
