/*
 * Formats each log call into one stack buffer and hands it to standard error. morbex_print only
 * packs its arguments for morbex_vprint, which checks the threshold, formats, trims the ends, adds
 * the time stamp and writes. Tag and threshold are shared by the whole process; the tag is a plain
 * array, so morbex_print_init belongs before other threads log.
 */
#include "morbex_log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/time.h>
#include <unistd.h>

namespace {

char g_tag[32] = "hub";
std::atomic<int> g_level{6};

bool isBreak(char c) { return c == '\n' || c == '\r'; }

}  // namespace

void morbex_print_init(const char *tag, int level) {
  if (tag) {
    std::snprintf(g_tag, sizeof g_tag, "%s", tag);
  }
  const char *env = std::getenv("HUB_LOG_LEVEL");
  if (env && *env) {
    char *end = nullptr;
    long v = std::strtol(env, &end, 10);
    // Counts only if digits run to the last character: "4" replaces level, "4x" leaves the
    // caller's value.
    if (end && *end == '\0') {
      level = static_cast<int>(v);
    }
  }
  g_level.store(level);
}

int morbex_print_level() { return g_level.load(); }

void morbex_vprint(int level, const char *fmt, va_list ap) {
  if (level > g_level.load() || !fmt) {
    return;
  }
  char text[MORBEX_LINE_MAX];
  int n = std::vsnprintf(text, sizeof text, fmt, ap);
  if (n < 0) {
    return;
  }
  // vsnprintf returns the uncut length: for 4096 characters, len becomes 2047.
  size_t len = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
  if (static_cast<size_t>(n) >= sizeof text) {
    std::memcpy(text + sizeof text - 4, "...", 3);
  }
  size_t start = 0;
  while (start < len && isBreak(text[start])) {
    ++start;
  }
  while (len > start && isBreak(text[len - 1])) {
    --len;
  }

  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tmv;
  localtime_r(&tv.tv_sec, &tmv);

  char line[MORBEX_LINE_MAX + 96];
  int head = std::snprintf(line, sizeof line, "%04d-%02d-%02d %02d:%02d:%02d.%03d %s <%d> ", tmv.tm_year + 1900,
                           tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
                           static_cast<int>(tv.tv_usec / 1000), g_tag, level);
  if (head < 0) {
    return;
  }
  size_t pos = static_cast<size_t>(head);
  size_t body = len - start;
  // Keeps one byte free for the final newline.
  if (body > sizeof line - pos - 1) {
    body = sizeof line - pos - 1;
  }
  // Breaks inside the text (a format's "\r\n", a received text) become one space:
  // a peer's text can never start a line that looks like one of ours.
  for (size_t i = start; i < start + body; ++i) {
    // Trimming left no break at text[start], so i - 1 never falls before it. In "\r\n" the '\r'
    // gives the space and the '\n' is skipped.
    if (!isBreak(text[i])) {
      line[pos++] = text[i];
    } else if (!isBreak(text[i - 1])) {
      line[pos++] = ' ';
    }
  }
  line[pos++] = '\n';
  // One write per line keeps lines of different threads apart.
  ssize_t w = write(STDERR_FILENO, line, pos);
  (void)w;
}

void morbex_print(int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  morbex_vprint(level, fmt, ap);
  va_end(ap);
}
