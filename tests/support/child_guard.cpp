#include "child_guard.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace hubtest {

namespace {

constexpr int kGroupsMax = 256;  // children of one test alive at once
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Read by the signal handler: lock-free slots, 0 when free.
std::atomic<pid_t> g_groups[kGroupsMax];
std::once_flag g_installed;

void onFatalSignal(int sig) {
  for (auto &g : g_groups) {
    const pid_t pid = g.load();
    if (pid > 0) kill(-pid, SIGTERM);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

void installHandlers() {
  for (int sig : kSignals) {
    struct sigaction old = {};
    sigaction(sig, nullptr, &old);
    // A handler of the test's own, or a signal the test ignores, stays as it is.
    if (old.sa_handler != SIG_DFL) continue;
    struct sigaction sa = {};
    sa.sa_handler = onFatalSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

}  // namespace

void guardChild(pid_t parent) {
  setsid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(127);
}

void guardTrack(pid_t pid) {
  std::call_once(g_installed, installHandlers);
  for (auto &g : g_groups) {
    pid_t free = 0;
    if (g.compare_exchange_strong(free, pid)) return;
  }
}

void guardForget(pid_t pid) {
  for (auto &g : g_groups) {
    pid_t mine = pid;
    if (g.compare_exchange_strong(mine, 0)) return;
  }
}

}  // namespace hubtest
