// String helpers and the shared text ring.
//
// The ring is a 2048-byte process-wide scratch area from which formatting
// functions hand out short-lived result texts without allocation or a caller
// buffer. A slot survives until about 2048 further bytes have been handed out:
// print or copy a ring result right away. Unguarded: one thread only.
//
// Also: length-bounded and case-insensitive substring searches (the mask
// readers of util/enum.h use them), an edit distance, and camelCase to
// upper-case words.
#pragma once

#include <cstdint>
#include <string.h>  // the C library's strcasestr declaration, when it has one

inline constexpr uint32_t SHARE_SIZE = 2048;
inline constexpr uint32_t SHARE_MAX_SLOT = SHARE_SIZE - 1;
inline constexpr int READABLE_SLOT_SIZE = 256;  // ring slot of camelCaseToReadable

// Reserves a slot of size bytes and returns it with its first byte NUL. When
// the slot would reach the end of the ring it starts over at offset 0. A size
// above SHARE_MAX_SLOT returns null (no slot that large exists).
char *getShare_H(uint32_t size);

// Gives back the n bytes at p if they are the last ones handed out (p + n is
// the fill position); otherwise does nothing. Ring formatters call
// retShare_H(slot + length + 1, size - length - 1) after writing.
void retShare_H(char *p, uint32_t n);

// First occurrence of pattern in str starting at one of the first len
// positions of str (the match itself may run past len); str for an empty
// pattern; null when none. strncasestr folds both sides with tolower.
const char *strnstr_h(const char *str, const char *pattern, int32_t len);
const char *strncasestr(const char *str, const char *pattern, int32_t len);

// strncasestr(str, pattern, 0x7fffffff), with the usual contract of the C
// library extension of this name. Where the C library declares it (glibc with
// _GNU_SOURCE, as g++ builds), that declaration is used and this library
// provides the definition.
#if !(defined(__GLIBC__) && defined(__USE_GNU) && defined(__CORRECT_ISO_CPP_STRING_H_PROTO))
extern "C" char *strcasestr(const char *str, const char *pattern);
#endif

// Edit distance between the first 128 characters of a and of b; case counts.
// Uses and gives back a ring slot.
int levenshtein(const char *a, const char *b);

// Upper case with a blank at each lower-to-upper change: "socketPath" ->
// "SOCKET PATH". At most 255 characters, in a READABLE_SLOT_SIZE ring slot.
const char *camelCaseToReadable(const char *str);
const char *pascalCaseToReadable(const char *str);
