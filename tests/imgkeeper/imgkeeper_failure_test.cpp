// imgkeeper end to end, updates that fail: a missing file, a head that is no head, an
// image that does not fit its partition, a boot environment that names no valid
// script. Each reports status 1 and ends the process with nothing switched.
#include <gtest/gtest.h>

#include <cstring>

#include "imgkeeper_rig.h"

using namespace ikrig;

namespace {

using Failure = KeySuite;

// Status 1 reported last, the process gone with 255, nothing committed or rebooted.
void expectFailedAndGone(Hub &h) {
  int status = 0;
  ASSERT_TRUE(waitHubExit(h, kWaitMs, &status));
  EXPECT_EQ(status, 255);
  const std::vector<Report> r = reports(h);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back().status, 1);
  EXPECT_EQ(r.back().percent, -1);
  for (const std::string &line : platformLog(h)) ADD_FAILURE() << "ran: " << line;
  EXPECT_FALSE(fileExists(h.root + "/reboot.log"));
  EXPECT_TRUE(hubtest::sanitizerClean(*h.ns));
}

TEST_F(Failure, missing_file) {
  Hub h;
  ASSERT_TRUE(startHub(h, "v2", "", pub()));
  ASSERT_TRUE(sendUpgrade(h, "/tmp/none.pkg", "1.2.83"));
  expectFailedAndGone(h);
  EXPECT_TRUE(hubtest::waitOutput(*h.ns, "file not exist.", 0));
}

TEST_F(Failure, bad_head) {
  Hub h;
  ASSERT_TRUE(startHub(h, "v2", "", pub()));
  ASSERT_TRUE(writeFile(h.tmp("junk.pkg"), "this is no package\n" + imageBytes(3000, 1)));
  ASSERT_TRUE(sendUpgrade(h, "/tmp/junk.pkg", "1.2.83"));
  expectFailedAndGone(h);
  EXPECT_TRUE(hubtest::waitOutput(*h.ns, "down head fail,exit!!", 0));
}

TEST_F(Failure, image_larger_than_its_partition) {
  Hub h;
  ASSERT_TRUE(startHub(h, "v2", "", pub()));
  ASSERT_TRUE(makePackage(key(), h.tmp("big.pkg"), {{"KERNEL", "1.1.06", imageBytes(256 * 1024 + 1, 2)}}));
  ASSERT_TRUE(sendUpgrade(h, "/tmp/big.pkg", "1.2.83"));
  expectFailedAndGone(h);
  EXPECT_TRUE(hubtest::waitOutput(*h.ns, "down file fail", 0));
  EXPECT_EQ(partition(h, 6).find_first_not_of('\xff'), std::string::npos);
}

struct EnvRow {
  const char *bootcmd;  // nullptr: not set
};

TEST_F(Failure, environment_naming_no_valid_script_runs_no_command) {
  const EnvRow rows[] = {
      {nullptr},
      {"run bootcmd_aab; reboot"},
      {"run bootcmd_x"},
  };
  for (const EnvRow &row : rows) {
    SCOPED_TRACE(row.bootcmd != nullptr ? row.bootcmd : "(not set)");
    Hub h;
    ASSERT_TRUE(startHub(h, "v2", "", pub()));
    // Written by the real tool (an empty value deletes the variable).
    std::vector<std::string> argv{"/usr/bin/fw_setenv", "-c", h.root + "/fw_env.config", "bootcmd"};
    if (row.bootcmd != nullptr) {
      argv.emplace_back(row.bootcmd);
    }
    auto set = hubtest::spawnProcess(argv);
    ASSERT_TRUE(set && hubtest::waitExit(*set, 20000) && WIFEXITED(set->status) && WEXITSTATUS(set->status) == 0);
    ASSERT_TRUE(makePackage(key(), h.tmp("k.pkg"), {{"KERNEL", "1.1.06", imageBytes(4000, 3)}}));
    ASSERT_TRUE(sendUpgrade(h, "/tmp/k.pkg", "1.2.83"));
    expectFailedAndGone(h);
    EXPECT_EQ(partition(h, 6).find_first_not_of('\xff'), std::string::npos);
  }
}

}  // namespace
