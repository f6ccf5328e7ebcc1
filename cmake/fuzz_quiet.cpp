// Linked into every libFuzzer target (hub_fuzz_target, hub_fuzz_collect): a fuzz
// target logs nothing. A campaign runs millions of inputs, and a log line for each
// fills a disk (one target wrote 35 GB in an hour); the code that formats the lines
// gains nothing from it. Standard output goes to /dev/null, and the services' log
// library, where the target links it, starts at level 0 (HUB_LOG_LEVEL raises it to
// see what one input does: HUB_LOG_LEVEL=6 build/fuzz/bin/TARGET crash-FILE).
// libFuzzer and the sanitizers report on standard error, which stays. The corpus
// replays (hub_fuzz_replay) do not run this: their output is the test's.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

// Defined when the target links the log library (platform/log); null otherwise.
void morbex_print_init(const char *tag, int level) __attribute__((weak));

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) {
  std::fflush(stdout);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  if (morbex_print_init != nullptr) {
    morbex_print_init(nullptr, 0);
  }
  return 0;
}
