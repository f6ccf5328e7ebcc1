// Children of a test end with the test, however the test ends.
//
// Each child that spawnProcess starts leads a process group of its own (so that
// stopProcess reaches shell grandchildren). Such a group does not see the
// terminal's Ctrl-C, and nothing else ends it when the test dies, so two guards
// stand in:
//   - the child asks the kernel for SIGTERM when the test process dies (a
//     parent-death signal: it holds through SIGKILL and a CTest time-out too);
//   - SIGINT, SIGTERM or SIGHUP to the test send SIGTERM to every group still
//     tracked here, then end the test as the signal would have.
// The hub's scripts (hubsim, hubns.sh) stop everything they started on SIGTERM.
#pragma once

#include <sys/types.h>

namespace hubtest {

// In the child between fork and exec: its own group, the parent-death signal.
// parent is the test's pid as read before the fork; a child whose parent is
// already gone ends at once. Async-signal-safe.
void guardChild(pid_t parent);
// In the test: the group of child pid is ended on a fatal signal (from now on,
// until guardForget).
void guardTrack(pid_t pid);
void guardForget(pid_t pid);

}  // namespace hubtest
