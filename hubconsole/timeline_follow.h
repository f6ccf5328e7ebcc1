// Follows the simulator's timeline (JSON lines, appended whole by its writers)
// from its start, as `tail -F` would: waits for the file, reads what is added,
// starts again from the top when the file is made anew (a new `hubsim up`).
// With a simulator folder it also reads the boot selection committed and booted.
// One thread, woken by inotify on the timeline's folder (at the latest every half
// second, for the boot selection); lines longer than TIMELINE_LINE_MAX are skipped whole.
#pragma once

#include <string>
#include <thread>

#include "console.h"

inline constexpr size_t TIMELINE_LINE_MAX = 65536;

struct timeline_follow_t {
  console_t *c = nullptr;
  std::string path;     // may be empty: then only the simulator's files
  std::string simRoot;  // may be empty
  std::thread thread;
};

void timeline_follow_start(timeline_follow_t *f, console_t *c, const std::string &path, const std::string &simRoot);
// Returns once the thread has seen c->stop.
void timeline_follow_join(timeline_follow_t *f);
// The selection the last "fw_setenv bootcmd run bootcmd_XYZ" line of the
// simulator's platform log committed: "XYZ" (letters a and b), else "".
std::string committed_selection(const std::string &log);
