// Script name checks and selection letters.
#include "bootcmd.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char kPrefix[] = "bootcmd_";
// kPrefix is an array, so sizeof counts its NUL: 9 - 1 = 8, the index of the first letter.
constexpr int kPrefixLen = sizeof kPrefix - 1;

bool is_letter(char c) { return c == 'a' || c == 'b'; }

// Cuts text to fit and ends it with a NUL. With size 0 nothing is written.
void set_text(char *out, size_t size, const char *text) {
  if (size > 0) {
    std::snprintf(out, size, "%s", text);
  }
}

}  // namespace

int bootcmd_name_parse(const char *text, char *out) {
  // Cleared first, so every failure return leaves an empty name.
  out[0] = '\0';
  if (text == nullptr || std::strncmp(text, kPrefix, kPrefixLen) != 0) {
    return -1;
  }
  int letters = 0;
  // Counting up to four lets "bootcmd_aaaa" fail on its count, as "bootcmd_ab" does. The loop
  // can't pass the NUL, which is no letter.
  while (letters < 4 && is_letter(text[kPrefixLen + letters])) {
    ++letters;
  }
  if (letters != 1 && letters != 3) {
    return -1;
  }
  const char *rest = text + kPrefixLen + letters;
  while (*rest == ' ') {
    ++rest;
  }
  // Anything else after the name refuses it whole, so "bootcmd_a; reset" fails at the semicolon.
  if (*rest != '\0' && *rest != '\n' && *rest != '\r') {
    return -1;
  }
  std::memcpy(out, text, static_cast<size_t>(kPrefixLen + letters));
  out[kPrefixLen + letters] = '\0';
  return letters;
}

bool bootcmd_name_valid(const char *name, int letters) {
  char bare[BOOTCMD_NAME_MAX + 1];
  const int n = bootcmd_name_parse(name, bare);
  // The parser accepts trailing spaces and line ends, but the comparison doesn't: "bootcmd_a\n"
  // parses and still differs from "bootcmd_a". A null name stops at n > 0.
  return n > 0 && std::strcmp(bare, name) == 0 && (letters == 0 || n == letters);
}

int bootcmd_v2_from_env(const char *env_output, char *out, size_t size) {
  set_text(out, size, "");
  // Only the first match counts. In "bootcmd=run bootcmd_a" the variable's own name is passed
  // over, as '=' follows it.
  const char *from = env_output != nullptr ? std::strstr(env_output, kPrefix) : nullptr;
  char bare[BOOTCMD_NAME_MAX + 1];
  const int letters = bootcmd_name_parse(from, bare);
  if (letters == 1) {
    set_text(out, size, bare[kPrefixLen] == 'b' ? "bootcmd_bbb" : "bootcmd_aaa");
  } else if (letters == 3) {
    set_text(out, size, bare);
  } else {
    return -1;
  }
  return 0;
}

int bootcmd_v1_target_from_letter(const char *letter_output, char *out, size_t size) {
  set_text(out, size, "");
  if (letter_output == nullptr || !is_letter(letter_output[0])) {
    return -1;
  }
  const char *rest = letter_output + 1;
  while (*rest == '\n' || *rest == '\r' || *rest == ' ') {
    ++rest;
  }
  // "a\nb\n" stops here at the 'b'.
  if (*rest != '\0') {
    return -1;  // several scripts named, or more than a letter: no sure current slot
  }
  set_text(out, size, letter_output[0] == 'b' ? "bootcmd_a" : "bootcmd_b");
  return 0;
}

// pos is not checked, so it must lie inside the command.
char bootcmd_flip(char *command, int pos) {
  const char was = command[pos];
  command[pos] = was == 'a' ? 'b' : 'a';
  return was;
}

void bootcmd_v1_after_env(char *target, size_t size) {
  // The letter is read before target is overwritten, so target must already hold at least nine
  // bytes.
  set_text(target, size, target[BOOTCMD_KERNEL] == 'a' ? "bootcmd_aaa" : "bootcmd_bbb");
}
