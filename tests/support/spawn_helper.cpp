// For interrupt_test.sh: starts through spawnProcess what the tests start (the whole
// simulated hub with hubsim up, a shell with a child of its own, a command in the
// namespace launcher), all meant to run until stopped, says "started" and waits to
// be ended by a signal. With --no-shell, no bare shell: after a SIGKILL of the test
// only its direct children hear of it (their parent-death signal), and a bare
// shell's background children outlive it; hubsim and hubns.sh stop all of theirs.
//   spawn_helper ROOT [--no-shell]   (HUB_SOURCE_DIR, HUB_BINARY_DIR as under CTest)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "testsupport.h"

int main(int argc, char **argv) {
  const char *src = std::getenv("HUB_SOURCE_DIR");
  const bool shellToo = argc == 2;
  if ((argc != 2 && (argc != 3 || std::string(argv[2]) != "--no-shell")) || src == nullptr) {
    std::fprintf(stderr, "usage: HUB_SOURCE_DIR=... %s ROOT [--no-shell]\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  auto hub = hubtest::spawnProcess({std::string(src) + "/sim/hub/hubsim", "up", "--sensors", "1", "--root",
                                    root + "/hub", "--build", hubtest::binaryDir()});
  auto shell = shellToo ? hubtest::spawnProcess({"/bin/sh", "-c", "sleep 600 & sleep 600"})
                        : hubtest::spawnProcess({"/bin/sleep", "600"});
  auto ns = hubtest::spawnProcess(
      {std::string(src) + "/sim/ns/hubns.sh", "--root", root + "/ns", "--", "/bin/sh", "-c", "sleep 600 & sleep 600"});
  if (!hub || !shell || !ns || !hubtest::waitOutput(*hub, "The hub is up", 120000)) {
    std::fprintf(stderr, "spawn_helper: the hub did not come up\n%s", hub ? hubtest::outputOf(*hub).c_str() : "");
    return 1;
  }
  std::printf("started\n");
  std::fflush(stdout);
  for (;;) pause();
}
