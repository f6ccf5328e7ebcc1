// Re-entrant command-line option parser in the manner of getopt_long, driven
// by a table of OptionItem_t rows and a caller-owned OptionState_t.
//
// Short options (-P x, -Px, clusters -ab), long options (--name x, --name=x)
// and optional permutation of plain arguments behind the options. Unknown
// options are not errors here: they come back as '?' with the text as given so
// a caller may accept options that have no row. The parser prints nothing,
// keeps no static data and owns no memory: arg and longName point into argv or
// into the table. With permute on it reorders pointers within argv.
#pragma once

#include <cstdint>

inline constexpr uint8_t OPTION_ARG_NONE = 0;
inline constexpr uint8_t OPTION_ARG_REQUIRED = 1;
inline constexpr uint8_t OPTION_ARG_OPTIONAL = 2;  // attached only: -Xvalue, --name=value

// Codes of Option_Long besides a matched entry's shortName.
inline constexpr int OPTION_END = -1;              // no option left (or null state/table)
inline constexpr int OPTION_UNKNOWN = '?';         // no row matches
inline constexpr int OPTION_MISSING_ARG = '-';     // required argument absent at the end of argv
inline constexpr int OPTION_UNEXPECTED_ARG = '+';  // --name=value for a row that takes none

// One option row; a table ends with a row whose help is null. Every row of a
// table used with long options has a non-null longName.
struct OptionItem_t {
  char shortName;
  uint8_t argKind;       // OPTION_ARG_*
  const char *longName;  // without the leading "--"
  const char *argHint;   // shown in the help listing, e.g. "[path]"
  const char *help;      // null ends the table
};

// Parser state, set up by Option_Init. After each Option_Long call opt,
// longName and arg describe the result: for a match the row's shortName and
// longName; for an unknown short option opt is the letter given and longName
// null; for an unknown long option opt is 0 and longName is the text after
// "--" (including any "=value").
struct OptionState_t {
  char **argv;   // null-terminated; not copied; may be reordered
  int permute;   // non-zero: plain arguments travel behind the options
  int index;     // element of argv being parsed; starts at 1
  int subIndex;  // letter position within a short-option cluster
  int opt;
  const char *longName;
  char *arg;
};

void Option_Init(OptionState_t *state, char **argv, int permute);

// Next option: the matched row's shortName, or OPTION_UNKNOWN,
// OPTION_MISSING_ARG, OPTION_UNEXPECTED_ARG, OPTION_END. When no option is
// left with permute on, index is at the first plain argument and all plain
// arguments stand, in their order, at the end of argv. "-5", "-" and "--" are
// plain arguments; "--" does not end option parsing.
int Option_Long(OptionState_t *state, const OptionItem_t *table);

// Parses all remaining options. Returns the first '?', '-' or '+' at once
// (state describes that option); otherwise the opt of the last option, with
// its opt, longName and arg put back into state; 0 when there was none.
int Option_LastOpt(OptionState_t *state, const OptionItem_t *table);
