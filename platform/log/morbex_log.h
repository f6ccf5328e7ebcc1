// Log library of the bus services: one line per call on standard error,
//   "YYYY-MM-DD HH:MM:SS.mmm <tag> <level> text"
// Lines whose level is above the threshold given to morbex_print_init are dropped;
// the environment variable HUB_LOG_LEVEL, when set to a number, overrides it.
// Callers format texts with leading "\n" and trailing "\r\n" for the hub's console;
// those line breaks at either end are trimmed, and a run of breaks inside the text
// becomes one space, so every call stays one line.
// Safe to call from any thread: each line leaves in a single write().
#pragma once

#include <cstdarg>

// Lines longer than this are cut and end in "...".
inline constexpr int MORBEX_LINE_MAX = 2048;

void morbex_print_init(const char *tag, int level);
void morbex_print(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void morbex_vprint(int level, const char *fmt, va_list ap);

// Current threshold (after HUB_LOG_LEVEL); lets a caller skip building a costly text.
int morbex_print_level();
