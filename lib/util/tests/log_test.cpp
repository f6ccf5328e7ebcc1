/*
 * Runs log calls with standard output redirected to a temporary file and compares the bytes
 * written, escape sequences included, with exact strings, or with patterns where a time stamp
 * varies. The logger keeps its current style, line position and time stamp switch between calls,
 * so each test depends on what ran before it. The fixture therefore puts that state back to
 * default before and after each test. One capture is made during static initialization, before the
 * fixture can touch anything, to show the state at process start.
 */
#include "util/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <regex>
#include <string>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Runs fn with standard output sent to a temporary file and returns the bytes.
std::string capture(const std::function<void()> &fn) {
  // Text still buffered from earlier output would otherwise be flushed into the temporary file and
  // appear in the result.
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  FILE *tmp = tmpfile();
  dup2(fileno(tmp), STDOUT_FILENO);
  fn();
  // The output of fn may still sit in the stdio buffer; it must go out before the descriptor is
  // switched back, or it would miss the file.
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string out;
  // The duplicated descriptor shares its file offset with tmp, so the writes left it at the end of
  // the data.
  rewind(tmp);
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
  fclose(tmp);
  return out;
}

// Taken before any test touches the facility: its state as the process starts.
const std::string firstWrite = capture([] { Log_Write(0, "x"); });

// Every test starts in the default style at a line start, time stamps off.
class Log : public ::testing::Test {
 protected:
  // The newline closes a line the previous test may have left open, so that the next message
  // counts as the start of a line. Capturing keeps these bytes out of the test report.
  void SetUp() override {
    capture([] {
      Log_Timestamp_Set(false);
      Log_Color_Reset();
      Log_Write(0, "\n");
    });
  }
  void TearDown() override { SetUp(); }
};

TEST_F(Log, process_starts_in_the_default_style_without_time_stamps) { EXPECT_EQ(firstWrite, "x"); }

TEST_F(Log, escape_sequences_for_style_words) {
  // In 16-colour mode a foreground n gives 30+n and a background 40+n, or 90+n and 100+n when
  // bright: Log_Fg(1) with Log_Bg(4) and LOG_BRIGHT gives 91;104. In the last row 24-bit mode wins
  // over 256, and both mode bits also count as red: 0x80 + 0x40 = 192.
  const struct {
    uint32_t style;
    const char *bytes;
  } cases[] = {
      {0x28000001, "\x1b[0;31;1m"},
      {0x20000003, "\x1b[0;33m"},
      {0x09000000, "\x1b[0;1;7m"},
      {0x08000000, "\x1b[0;1m"},
      {0x04000000, "\x1b[0;4m"},
      {0x02000000, "\x1b[0;5m"},
      {0x0F000000, "\x1b[0;1;4;5;7m"},
      {LOG_COLOR16 | Log_Bg(4), "\x1b[0;44m"},
      {LOG_COLOR16 | LOG_BRIGHT | Log_Fg(1) | Log_Bg(4), "\x1b[0;91;104m"},
      {LOG_COLOR16 | LOG_BRIGHT | Log_Fg(7), "\x1b[0;97m"},
      {LOG_COLOR16 | LOG_BRIGHT, "\x1b[0m"},
      {LOG_COLOR256 | Log_Fg(15) | Log_Bg(10), "\x1b[0;38;5;15;48;5;10m"},
      {LOG_COLOR256 | Log_Bg(200), "\x1b[0;48;5;200m"},
      {LOG_COLOR256, "\x1b[0m"},
      {LOG_COLOR256 | LOG_UNDERLINE, "\x1b[0;4m"},
      {LOG_COLOR256 | LOG_COLOR16 | Log_Fg(1), "\x1b[0;38;5;1m"},  // 256 wins over 16
      {Log_Fg(1) | Log_Bg(2), "\x1b[0m"},                          // no mode: no colour
      // 24-bit: bits 31-24, 23-16 and 15-8 are the components, and bits
      // 27-24 of the first still select attributes.
      {0x80123456, "\x1b[0;38;2;128;18;52m"},
      {0x89ABCDEF, "\x1b[0;38;2;137;171;205;1;7m"},
      {LOG_COLOR24 | LOG_COLOR256 | Log_Fg(1), "\x1b[0;38;2;192;0;0m"},
  };
  for (const auto &c : cases) {
    const std::string out = capture([&] {
      Log_Write(c.style, "x");
      // Resetting makes the next case start from the default style. A nonzero word without colour
      // or attributes still counts as a style, so it yields one \x1b[0m before the x and another
      // here.
      Log_Color_Reset();
    });
    EXPECT_EQ(out, std::string(c.bytes) + "x\x1b[0m") << std::hex << c.style;
  }
}

// Each sequence begins with 0, which clears the earlier attributes: the bold of 0x28000001 does
// not leak into 0x20000003.
TEST_F(Log, same_style_emits_one_sequence_and_a_change_a_complete_new_one) {
  const std::string out = capture([] {
    Log_Write(0x28000001, "a");
    Log_Write(0x28000001, "b");
    Log_Write(0x20000003, "c");
    Log_Write(0, "d");
  });
  EXPECT_EQ(out, "\x1b[0;31;1mab\x1b[0;33mc\x1b[0md");
}

TEST_F(Log, style_stays_in_force_until_changed_or_reset) {
  const std::string out = capture([] {
    Log_Write(0x08000000, "a");
    Log_Write(0x08000000, "b\r\n");
    Log_Write(0x08000000, "c");
    EXPECT_EQ(Log_Color_Reset(), 0);
    // The style is already default here, so this second reset adds no bytes.
    EXPECT_EQ(Log_Color_Reset(), 0);
  });
  EXPECT_EQ(out, "\x1b[0;1mab\r\nc\x1b[0m");
}

TEST_F(Log, returns_the_count_of_the_message_alone) {
  int n = 0;
  capture([&] { n = Log_Write(0x28000001, "%d-%s", 123, "ab"); });
  // "123-ab" has six characters; the escape sequence before it is not counted.
  EXPECT_EQ(n, 6);
  const char *empty = "";
  capture([&] { n = Log_Write(0, empty); });
  EXPECT_EQ(n, 0);
}

// The style passed along with a null format is not taken over either: b follows a without a new
// sequence.
TEST_F(Log, null_format_writes_nothing_and_keeps_the_style) {
  int n = -1;
  const std::string out = capture([&] {
    Log_Write(0x20000003, "a");
    n = Log_Write(0x28000001, nullptr);
    Log_Write(0x20000003, "b");
  });
  EXPECT_EQ(n, 0);
  EXPECT_EQ(out, "\x1b[0;33mab");
}

// "[Tue 2026-12-15 06:15:03 +0.042]  " at the start of a line.
const std::regex stampRe(R"(\[(Sun|Mon|Tue|Wed|Thu|Fri|Sat) \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0\.\d{3}\]  )");

// Only a message that begins a line gets a stamp: b continues the line of a, and the lone newline
// ends the line of c, so four writes give two stamps.
TEST_F(Log, time_stamp_starts_each_line_when_on) {
  Log_Timestamp_Set(true);
  EXPECT_TRUE(Log_Timestamp_Get());
  const std::string out = capture([] {
    Log_Write(0, "a");
    Log_Write(0, "b\r\n");
    Log_Write(0, "c");
    Log_Write(0, "\n");
  });
  const std::string s = R"(\[\w{3} \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0\.\d{3}\]  )";
  EXPECT_TRUE(std::regex_match(out, std::regex(s + "ab\r\n" + s + "c\n"))) << out;
  Log_Timestamp_Set(false);
  EXPECT_FALSE(Log_Timestamp_Get());
  EXPECT_EQ(capture([] {
              Log_Write(0, "a");
              Log_Write(0, "b\r\n");
              Log_Write(0, "c\n");
            }),
            "ab\r\nc\n");
}

// The style of the first message is still in force after its newline, so a reset precedes the
// stamp and the style is then set again for b.
TEST_F(Log, time_stamp_is_written_in_the_default_style) {
  const std::string out = capture([] {
    Log_Write(0x28000001, "a\n");
    Log_Timestamp_Set(true);
    Log_Write(0x28000001, "b");
  });
  const std::string s = R"(\[\w{3} \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0\.\d{3}\]  )";
  EXPECT_TRUE(std::regex_match(out, std::regex("\x1b\\[0;31;1ma\n\x1b\\[0m" + s + "\x1b\\[0;31;1mb"))) << out;
}

// Only a newline in the format itself ends the line for the logger. The one passed through %s goes
// unnoticed, so b gets no stamp.
TEST_F(Log, newline_from_an_argument_does_not_end_the_line) {
  Log_Timestamp_Set(true);
  const std::string out = capture([] {
    Log_Write(0, "a");
    Log_Write(0x28000001, "%s", "x\n");
    Log_Write(0, "b");
  });
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\[[^\]]*\]  a)"
                                               "\x1b\\[0;31;1mx\n\x1b\\[0mb")))
      << out;
}

std::string stampAt(time_t t) {
  tm local{};
  localtime_r(&t, &local);
  char s[64];
  strftime(s, sizeof s, "[%a %Y-%m-%d %H:%M:%S", &local);
  return s;
}

TEST_F(Log, time_stamp_shows_local_time) {
  const char *oldTz = getenv("TZ");
  // A copy is needed because setenv may invalidate the pointer getenv returned.
  const std::string savedTz = oldTz != nullptr ? oldTz : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  Log_Timestamp_Set(true);
  timeval before{}, after{};
  gettimeofday(&before, nullptr);
  const std::string out = capture([] { Log_Write(0, "x"); });
  gettimeofday(&after, nullptr);
  if (oldTz != nullptr)
    setenv("TZ", savedTz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();

  // A fatal check, since the substr and stoi calls below could throw on text without the expected
  // form.
  ASSERT_TRUE(std::regex_match(out, std::regex(R"(\[\w{3} \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0\.\d{3}\]  x)"))) << out;
  const std::string head = out.substr(0, out.find(" +0."));
  const int ms = std::stoi(out.substr(out.find("+0.") + 3, 3));
  // Seconds and milliseconds lie between the two readings.
  const long long t0 = static_cast<long long>(before.tv_sec) * 1000 + before.tv_usec / 1000;
  // Both readings are cut to whole milliseconds, so the inclusive bounds accept a stamp from the
  // same millisecond as either one.
  const long long t1 = static_cast<long long>(after.tv_sec) * 1000 + after.tv_usec / 1000;
  bool found = false;
  for (time_t s = before.tv_sec; s <= after.tv_sec; s++) {
    const long long t = static_cast<long long>(s) * 1000 + ms;
    if (stampAt(s) == head && t >= t0 && t <= t1) found = true;
  }
  EXPECT_TRUE(found) << out;
}

// Either a null pointer or a zero length is enough to suppress everything, including the style
// sequence and the closing space.
TEST_F(Log, hex_dump_of_nothing_writes_nothing) {
  int n = -1;
  EXPECT_EQ(capture([&] { n = Log_WriteHex(0x28000001, nullptr, 0); }), "");
  EXPECT_EQ(n, 0);
  const uint8_t b = 1;
  EXPECT_EQ(capture([&] { n = Log_WriteHex(0x28000001, &b, 0); }), "");
  EXPECT_EQ(n, 0);
  EXPECT_EQ(capture([&] { n = Log_WriteHex(0x28000001, nullptr, 5); }), "");
  EXPECT_EQ(n, 0);
}

TEST_F(Log, hex_dump_closing_space_is_in_the_default_style) {
  const uint8_t ab = 0xAB;
  int n = 0;
  EXPECT_EQ(capture([&] { n = Log_WriteHex(0x28000001, &ab, 1); }), "\x1b[0;31;1mAB\x1b[0m ");
  // Two digits and the closing space; escape sequences are not counted.
  EXPECT_EQ(n, 3);
  EXPECT_EQ(capture([&] { n = Log_WriteHex(0, &ab, 1); }), "AB ");
  // The style in force after the dump is 0.
  EXPECT_EQ(capture([] {
              const uint8_t b[2] = {0x01, 0xF0};
              Log_WriteHex(0x20000003, b, 2);
              Log_Write(0, "z");
              Log_Write(0x20000003, "y");
              Log_Color_Reset();
            }),
            "\x1b[0;33m01 F0\x1b[0m z\x1b[0;33my\x1b[0m");
}

// Spaces stand only between bytes, since in a dump the reset sequence comes before the closing
// space. Byte 42 gives 42 >> 4 = 2 and 42 & 15 = 10, thus "2A".
std::string hexText(int count) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < count; i++) {
    s += digits[(i >> 4) & 15];
    s += digits[i & 15];
    if (i + 1 < count) s += ' ';
  }
  return s;
}

TEST_F(Log, hex_dump_golden_bytes_across_piece_sizes) {
  uint8_t data[80];
  for (int i = 0; i < 80; i++) data[i] = static_cast<uint8_t>(i);
  // Several lengths sit at a multiple of eight and one past it, where a dump written in pieces
  // could show a seam. Whatever the length, there must be one sequence, one reset and three
  // counted characters per byte.
  for (int len : {2, 8, 9, 16, 17, 32, 33, 40, 41, 64, 65, 80}) {
    int n = 0;
    const std::string out = capture([&] { n = Log_WriteHex(0x04000000, data, static_cast<uint32_t>(len)); });
    EXPECT_EQ(out, "\x1b[0;4m" + hexText(len) + "\x1b[0m ") << len;
    EXPECT_EQ(n, 3 * len) << len;
  }
}

TEST_F(Log, hex_dump_has_no_line_break_and_keeps_the_line) {
  Log_Timestamp_Set(true);
  // The line feed and carriage return must come out as the digits 0A and 0D; the other 38 bytes
  // are zero-initialized and match the repeated group in the pattern.
  const uint8_t data[40] = {0x0A, 0x0D};
  const std::string out = capture([&] {
    Log_Write(0, "a");
    Log_WriteHex(0, data, sizeof data);
    Log_Write(0, "\n");
  });
  // One stamp only: the pieces never start a line.
  const std::string s = R"(\[\w{3} \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0\.\d{3}\]  )";
  EXPECT_TRUE(std::regex_match(out, std::regex(s + "a0A 0D( 00){38} \n"))) << out;
}

}  // namespace
