/*
 * Checks the log library by the exact bytes it puts on standard error. Each test sets the
 * threshold, runs its log calls inside captureStderr and compares the returned text. Tag and level
 * are process-wide and outlive a test, so every test first clears HUB_LOG_LEVEL and calls
 * morbex_print_init itself.
 */
#include "morbex_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// Runs fn with standard error redirected into a pipe and returns what it wrote.
template <typename Fn>
std::string captureStderr(Fn fn) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  // Nothing reads the pipe until fn returns, so its output must fit the pipe's buffer or the write
  // blocks forever.
  fn();
  dup2(saved, STDERR_FILENO);
  close(saved);
  // With descriptor 2 restored above, this closes the last write end; otherwise the read loop
  // would never see end of file.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  return out;
}

}  // namespace

TEST(MorbexLog, one_line_with_tag_level_and_trimmed_breaks) {
  unsetenv("HUB_LOG_LEVEL");
  morbex_print_init("zonekeeper", 6);
  std::string out = captureStderr([] { morbex_print(1, "\n%s---%d--- %s", "fn", 42, "null param"); });
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  // The first newline is also the last character, so the call made exactly one line.
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  EXPECT_NE(out.find(" zonekeeper <1> fn---42--- null param\n"), std::string::npos) << out;
  // "YYYY-MM-DD HH:MM:SS.mmm "
  ASSERT_GT(out.size(), 24u);
  EXPECT_EQ(out[4], '-');
  EXPECT_EQ(out[19], '.');
}

TEST(MorbexLog, breaks_inside_the_text_cannot_start_a_line) {
  unsetenv("HUB_LOG_LEVEL");
  morbex_print_init("zonekeeper", 6);
  const std::string peer = "{\"method\":\"x\"}\n2026-12-21 00:00:00.000 zonekeeper <1> forged\r\n";
  std::string out = captureStderr([&] {
    morbex_print(4, "recv :\r\n%s", peer.c_str());
    morbex_print(6, "report body: \r\n %s", "{}");
  });
  const size_t first = out.find('\n');
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find(" zonekeeper <4> recv : {\"method\":\"x\"} 2026-12-21 00:00:00.000 zonekeeper <1> forged\n"),
            std::string::npos)
      << out;
  // Three spaces: the one before the break, the one replacing "\r\n", and the one after it.
  EXPECT_NE(out.find(" zonekeeper <6> report body:   {}\n"), std::string::npos) << out;
  EXPECT_EQ(out.find('\n', first + 1), out.size() - 1) << "two calls, two lines: " << out;
}

TEST(MorbexLog, levels_above_threshold_dropped_and_env_overrides) {
  unsetenv("HUB_LOG_LEVEL");
  morbex_print_init("t", 2);
  EXPECT_EQ(captureStderr([] { morbex_print(4, "trace"); }), "");
  EXPECT_NE(captureStderr([] { morbex_print(2, "stop"); }).find("<2> stop"), std::string::npos);

  setenv("HUB_LOG_LEVEL", "6", 1);
  morbex_print_init("t", 2);
  // The environment's 6 wins over the argument 2.
  EXPECT_EQ(morbex_print_level(), 6);
  EXPECT_NE(captureStderr([] { morbex_print(6, "info"); }).find("info"), std::string::npos);
  unsetenv("HUB_LOG_LEVEL");
}

TEST(MorbexLog, long_text_is_cut_not_overflowed) {
  unsetenv("HUB_LOG_LEVEL");
  morbex_print_init("t", 6);
  std::string big(MORBEX_LINE_MAX * 2, 'x');
  std::string out = captureStderr([&] { morbex_print(6, "%s", big.c_str()); });
  // The 4096 characters are cut to 2047, the last three being dots; with a 30-character head and
  // the newline that makes 2078, below 2144.
  EXPECT_LT(out.size(), static_cast<size_t>(MORBEX_LINE_MAX + 96));
  EXPECT_NE(out.find("...\n"), std::string::npos);
}

// The text as it ends up behind "<6> ", for breaks at every place they can stand.
TEST(MorbexLog, break_runs_become_one_space_wherever_they_stand) {
  unsetenv("HUB_LOG_LEVEL");
  morbex_print_init("t", 6);
  struct Case {
    const char *text, *line;
  } cases[] = {
      {"plain", "plain"}, {"\r\n\nlead", "lead"},  {"trail\r\n\r\n", "trail"},   {"a\r\nb\nc\r\r\nd", "a b c d"},
      {"\n\r\n", ""},     {"\na\n\nb\r\n", "a b"}, {"x\n y \r\n z", "x  y   z"},
  };
  for (const Case &c : cases) {
    std::string out = captureStderr([&] { morbex_print(6, "%s", c.text); });
    size_t at = out.find("<6> ");
    ASSERT_NE(at, std::string::npos) << out;
    // Only breaks collapse, spaces stay: "x\n y \r\n z" gives two spaces before y and three after
    // it.
    EXPECT_EQ(out.substr(at + 4), std::string(c.line) + "\n") << c.text;
  }
  // A NUL from "%c" stays in the line without ending the scan for breaks.
  std::string out = captureStderr([] { morbex_print(6, "a%cb\nc", 0); });
  // The explicit length 6 keeps the NUL and what follows it; without it the expected string would
  // end after "a".
  EXPECT_EQ(out.substr(out.find("<6> ") + 4), std::string("a\0b c\n", 6));
}
