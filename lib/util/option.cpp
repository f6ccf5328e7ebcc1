// Command-line option parser.
#include "util/option.h"

#include <algorithm>
#include <cstring>

namespace {

enum class Kind { Plain, Short, Long };

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "-5", "-", "--" and words without a dash are plain arguments.
Kind classify(const char *s) {
  if (s[0] != '-') return Kind::Plain;
  if (s[1] == '-') return s[2] != '\0' ? Kind::Long : Kind::Plain;
  if (s[1] == '\0' || isDigit(s[1])) return Kind::Plain;
  return Kind::Short;
}

// Whole-name match: text up to its end or first '=' equals name.
bool longMatches(const char *name, const char *text) {
  if (name == nullptr) return false;
  const size_t n = strcspn(text, "=");
  return strlen(name) == n && memcmp(name, text, n) == 0;
}

void advance(OptionState_t *st) {
  st->subIndex = 0;
  st->index++;
}

int takeArgument(OptionState_t *st, const OptionItem_t &item, bool isLong, bool moreLetters) {
  switch (item.argKind) {
    case OPTION_ARG_REQUIRED:
      advance(st);
      if (st->arg != nullptr) return st->opt;
      if (st->argv[st->index] == nullptr) return OPTION_MISSING_ARG;
      // The next element is the value whatever it looks like ("-x" too).
      st->arg = st->argv[st->index];
      st->index++;
      return st->opt;
    case OPTION_ARG_OPTIONAL:
      advance(st);
      return st->opt;
    default:
      if (isLong) {
        advance(st);
        return st->arg != nullptr ? OPTION_UNEXPECTED_ARG : st->opt;
      }
      if (moreLetters) {
        st->arg = nullptr;
        st->subIndex++;
        return st->opt;
      }
      advance(st);
      return st->opt;
  }
}

// Parses the option element at index (not a plain argument).
int parseOption(OptionState_t *st, const OptionItem_t *table, char *s, Kind kind) {
  const bool isLong = kind == Kind::Long;
  char *letter = s + st->subIndex + 1;
  char *text = s + 2;
  if (isLong)
    st->longName = text;
  else
    st->opt = static_cast<unsigned char>(*letter);

  for (const OptionItem_t *it = table; it->help != nullptr; it++) {
    if (isLong ? !longMatches(it->longName, text) : it->shortName != *letter) continue;
    st->opt = it->shortName;
    st->longName = it->longName;
    if (isLong) {
      char *eq = strchr(text, '=');
      st->arg = eq != nullptr ? eq + 1 : nullptr;
    } else {
      st->arg = letter[1] != '\0' ? letter + 1 : nullptr;
    }
    return takeArgument(st, *it, isLong, letter[1] != '\0');
  }
  // Unknown: the rest of a cluster is skipped.
  advance(st);
  return OPTION_UNKNOWN;
}

}  // namespace

void Option_Init(OptionState_t *state, char **argv, int permute) {
  if (state == nullptr) return;
  state->argv = argv;
  state->permute = permute;
  state->index = 1;
  state->subIndex = 0;
  state->opt = 0;
  state->longName = nullptr;
  state->arg = nullptr;
}

int Option_Long(OptionState_t *state, const OptionItem_t *table) {
  if (state == nullptr || table == nullptr || state->argv == nullptr) return OPTION_END;
  state->opt = 0;
  state->longName = nullptr;
  state->arg = nullptr;

  // Plain arguments ahead of the next option are skipped over; once that
  // option has been parsed they are rotated behind the elements it took, so
  // they keep their order and end up together at the end of argv.
  const int first = state->index;
  int at = first;
  while (state->argv[at] != nullptr && classify(state->argv[at]) == Kind::Plain) {
    if (!state->permute) return OPTION_END;
    at++;
  }
  if (state->argv[at] == nullptr) {
    state->index = first;
    return OPTION_END;
  }
  state->index = at;
  const int r = parseOption(state, table, state->argv[at], classify(state->argv[at]));
  const int taken = state->index - at;
  std::rotate(state->argv + first, state->argv + at, state->argv + state->index);
  state->index = first + taken;
  return r;
}

int Option_LastOpt(OptionState_t *state, const OptionItem_t *table) {
  if (state == nullptr) return 0;
  int opt = 0;
  const char *longName = nullptr;
  char *arg = nullptr;
  for (;;) {
    const int r = Option_Long(state, table);
    if (r == OPTION_END) break;
    opt = state->opt;
    longName = state->longName;
    arg = state->arg;
    if (r == OPTION_UNKNOWN || r == OPTION_MISSING_ARG || r == OPTION_UNEXPECTED_ARG) return r;
  }
  state->opt = opt;
  state->longName = longName;
  state->arg = arg;
  return opt;
}
