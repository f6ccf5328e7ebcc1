// The shipped scenarios, each run by `hubsim run` against the whole simulated hub:
// the scenario file holds the steps and expectations, hubsim's exit status says
// whether every one held. A failure shows hubsim's output (the first expectation
// that failed, with the timeline around it) and keeps nothing running: hubsim
// brings the hub down by itself, and the namespace takes whatever is left.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "testsupport.h"

namespace {

constexpr int kScenarioMs = 150000;

std::string sourceDir() {
  const char *env = getenv("HUB_SOURCE_DIR");
  return env != nullptr && *env != '\0' ? env : HUB_SOURCE_DIR;
}

class Scenario : public ::testing::TestWithParam<const char *> {};

TEST_P(Scenario, every_expectation_holds) {
  hubtest::TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string file = sourceDir() + "/sim/hub/scenarios/" + GetParam() + ".scn";
  std::vector<std::string> argv{
      sourceDir() + "/sim/hub/hubsim", "run", file, "--root", dir.path + "/hub", "--build", hubtest::binaryDir()};
#ifdef HUBSIM_ARM_BUILD
  // The hub's programs from the armel build, under qemu-arm.
  struct stat st {};
  if (stat(HUBSIM_ARM_BUILD "/bin/imgkeeper_next", &st) != 0) {
    GTEST_SKIP() << "no armel build with the hub's programs in " HUBSIM_ARM_BUILD;
  }
  argv.insert(argv.end(), {"--target", "armel", "--arm-build", HUBSIM_ARM_BUILD});
#endif
  auto p = hubtest::spawnProcess(argv);
  ASSERT_TRUE(p);
  if (!hubtest::waitExit(*p, kScenarioMs)) {
    hubtest::stopProcess(*p, 20000);
    FAIL() << GetParam() << " did not end within " << kScenarioMs / 1000 << " s:\n" << hubtest::outputOf(*p);
  }
  EXPECT_TRUE(WIFEXITED(p->status) && WEXITSTATUS(p->status) == 0) << hubtest::outputOf(*p);
  EXPECT_NE(hubtest::outputOf(*p).find("every expectation held"), std::string::npos) << hubtest::outputOf(*p);
  EXPECT_TRUE(hubtest::sanitizerClean(*p));
}

INSTANTIATE_TEST_SUITE_P(Shipped, Scenario, ::testing::Values(HUBSIM_SCENARIO),
                         [](const ::testing::TestParamInfo<const char *> &param) {
                           std::string name = param.param;
                           for (char &c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

}  // namespace
