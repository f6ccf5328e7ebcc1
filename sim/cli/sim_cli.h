// The simulators' command lines fail in one way: one line naming the option, the
// value and what is wrong, then exit status 2. getopt's own messages are turned off
// (opterr = 0, the option string starting with ':') so that nothing else is printed.
#pragma once

namespace simcli {

// Call right after getopt_long returned opt: ':' (a value is missing), '?' (an
// unknown option) or an option whose value was refused. Prints the line, returns 2.
int badOption(const char *prog, int opt, char **argv);

}  // namespace simcli
