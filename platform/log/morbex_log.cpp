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

namespace {

// "YYYY-MM-DD HH:MM:SS" of the current second, formatted once per second and
// thread (localtime_r and its formatting cost more than the rest of a short line).
const char *stampOf(time_t sec) {
  thread_local time_t cachedSec = -1;
  thread_local char cached[64];  // room for any int the format could meet
  if (sec != cachedSec) {
    struct tm tmv;
    localtime_r(&sec, &tmv);
    std::snprintf(cached, sizeof cached, "%04d-%02d-%02d %02d:%02d:%02d", tmv.tm_year + 1900, tmv.tm_mon + 1,
                  tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    cachedSec = sec;
  }
  return cached;
}

}  // namespace

void morbex_vprint(int level, const char *fmt, va_list ap) {
  if (level > g_level.load() || !fmt) {
    return;
  }
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // The head first, then the text formatted straight behind it: one pass over the
  // text, and the line leaves as it was formatted.
  char line[MORBEX_LINE_MAX + 96];
  int head = std::snprintf(line, sizeof line - MORBEX_LINE_MAX, "%s.%03d %s <%d> ", stampOf(tv.tv_sec),
                           static_cast<int>(tv.tv_usec / 1000), g_tag, level);
  if (head < 0 || static_cast<size_t>(head) >= sizeof line - MORBEX_LINE_MAX) {
    return;
  }
  char *text = line + head;
  int n = std::vsnprintf(text, MORBEX_LINE_MAX, fmt, ap);
  if (n < 0) {
    return;
  }
  size_t len = n < MORBEX_LINE_MAX ? static_cast<size_t>(n) : MORBEX_LINE_MAX - 1;
  if (n >= MORBEX_LINE_MAX) {
    std::memcpy(text + MORBEX_LINE_MAX - 4, "...", 3);
  }
  size_t start = 0;
  while (start < len && isBreak(text[start])) {
    ++start;
  }
  while (len > start && isBreak(text[len - 1])) {
    --len;
  }
  text[len] = '\0';
  // Breaks inside the text (a format's "\r\n", a received text) become one space:
  // a peer's text can never start a line that looks like one of ours. Most texts
  // have none; the scan for them is the C library's.
  size_t to = 0, from = start;
  while (from < len) {
    const size_t run = std::strcspn(text + from, "\r\n");  // up to the next break or the end
    if (to != from) std::memmove(text + to, text + from, run);
    to += run;
    from += run;
    if (from >= len) break;
    if (!isBreak(text[from])) {  // a NUL from a "%c": strcspn stops there too
      text[to++] = text[from++];
      continue;
    }
    while (from < len && isBreak(text[from])) ++from;
    text[to++] = ' ';  // after the run is passed: to may stand on its first break
  }
  text[to++] = '\n';
  // One write per line keeps lines of different threads apart.
  ssize_t w = write(STDERR_FILENO, line, static_cast<size_t>(head) + to);
  (void)w;
}

void morbex_print(int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  morbex_vprint(level, fmt, ap);
  va_end(ap);
}
