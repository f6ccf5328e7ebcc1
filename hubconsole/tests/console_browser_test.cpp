// The hub console in a real browser: hubsim brings the simulated hub up with the
// console, browser_check.py drives the page in headless Chromium through every
// step (sensor table, a reading, a delete, a broker restart, the signed update, a
// sensor named with markup) and saves screenshots under the build tree
// (<build>/hubconsole-shots). A failure shows the script's account and hubsim's.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <iostream>
#include <string>

#include "testsupport.h"

namespace {

constexpr int kUpMs = 120000;
constexpr int kCheckMs = 300000;

std::string sourceDir() {
  const char *env = getenv("HUB_SOURCE_DIR");
  return env != nullptr && *env != '\0' ? env : HUB_SOURCE_DIR;
}

TEST(HubConsoleBrowser, page_shows_and_steers_the_simulated_hub) {
  hubtest::TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string hubsim = sourceDir() + "/sim/hub/hubsim";
  const std::string root = dir.path + "/hub";
  const int port = hubtest::freeTcpPort();
  auto up = hubtest::spawnProcess({hubsim, "up", "--detach", "--console", std::to_string(port), "--sensors", "3",
                                   "--scale", "20", "--root", root, "--build", hubtest::binaryDir()});
  ASSERT_TRUE(up);
  const bool cameUp = hubtest::waitExit(*up, kUpMs) && WIFEXITED(up->status) && WEXITSTATUS(up->status) == 0;
  if (cameUp) {
    auto check = hubtest::spawnProcess(
        {HUBCONSOLE_PYTHON, sourceDir() + "/hubconsole/tests/browser_check.py",
         "http://127.0.0.1:" + std::to_string(port) + "/", hubtest::binaryDir() + "/hubconsole-shots"},
        {{"HUBCONSOLE_CHROMIUM=" HUBCONSOLE_CHROMIUM, "HUBCONSOLE_CHROMEDRIVER=" HUBCONSOLE_CHROMEDRIVER}});
    ASSERT_TRUE(check);
    if (!hubtest::waitExit(*check, kCheckMs)) hubtest::stopProcess(*check, 5000);
    std::cout << hubtest::outputOf(*check);
    EXPECT_TRUE(WIFEXITED(check->status) && WEXITSTATUS(check->status) == 0) << hubtest::outputOf(*check);
    EXPECT_NE(hubtest::outputOf(*check).find("every step held"), std::string::npos) << hubtest::outputOf(*check);
    EXPECT_EQ(hubtest::readFile(root + "/log/console.log").find("ERROR: AddressSanitizer"), std::string::npos);
  }
  auto down = hubtest::spawnProcess({hubsim, "down", "--root", root});
  ASSERT_TRUE(down);
  hubtest::waitExit(*down, 60000);
  const std::string consoleLog = hubtest::readFile(root + "/log/console.log");
  EXPECT_TRUE(cameUp) << hubtest::outputOf(*up);
  EXPECT_EQ(consoleLog.find("runtime error"), std::string::npos) << consoleLog;
  EXPECT_EQ(consoleLog.find("Sanitizer"), std::string::npos) << consoleLog;
}

}  // namespace
