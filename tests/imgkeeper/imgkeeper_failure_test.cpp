// imgkeeper end to end, updates that fail: a missing file, a head that is no head, an
// image that does not fit its partition, a boot environment that names no valid
// script, a partition table without the slot, a boot switch whose tool fails, an MCU
// that never takes its image. Each reports status 1 and ends the process with
// nothing switched.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstring>

#include "imgkeeper_rig.h"

using namespace ikrig;

namespace {

using Failure = KeySuite;

// Status 1 reported last, never a success, the process gone with 255, nothing
// rebooted and only `ran` run of the platform's tools (default: none).
void expectFailedAndGone(Hub &h, const std::vector<std::string> &ran = {}, int timeoutMs = kWaitMs) {
  int status = 0;
  ASSERT_TRUE(waitHubExit(h, timeoutMs, &status));
  EXPECT_EQ(status, 255);
  const std::vector<Report> r = reports(h);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back().status, 1);
  EXPECT_EQ(r.back().percent, -1);
  for (const Report &each : r) EXPECT_NE(each.status, 0) << "a success was reported";
  EXPECT_EQ(platformLog(h), ran);
  EXPECT_FALSE(fileExists(h.root + "/reboot.log"));
  EXPECT_TRUE(hubtest::sanitizerClean(*h.ns));
}

// Every partition as it was before the update (the boot environment's included).
std::vector<std::string> partitions(const Hub &h) {
  std::vector<std::string> all;
  for (int n = 0; n <= 10; ++n) all.push_back(partition(h, n));
  return all;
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

struct MtdRow {
  const char *name;
  const char *from;  // line of the made /proc/mtd text, or null for the whole text
  const char *to;
};

// The kernel's slot from bootcmd_aaa is KB (mtd6): a "/proc/mtd" without exactly one
// partition of that exact name fails the update before anything is written.
TEST_F(Failure, partition_not_named_exactly_once_writes_nothing) {
  const MtdRow rows[] = {
      {"missing", "mtd6: 00040000 00010000 \"KB\"\n", ""},
      {"duplicated", "mtd10: 00040000 00010000 \"AB\"\n",
       "mtd10: 00040000 00010000 \"AB\"\nmtd11: 00040000 00010000 \"KB\"\n"},
      {"renamed", "\"KB\"", "\"KB_OLD\""},
      {"empty", nullptr, ""},
  };
  for (const MtdRow &row : rows) {
    SCOPED_TRACE(row.name);
    Hub h;
    ASSERT_TRUE(startHub(h, "v2", "", pub()));
    std::string mtd = readFile(h.root + "/proc-mtd");
    if (row.from == nullptr) {
      mtd = row.to;
    } else {
      const size_t at = mtd.find(row.from);
      ASSERT_NE(at, std::string::npos);
      mtd.replace(at, std::strlen(row.from), row.to);
    }
    ASSERT_TRUE(writeFile(h.root + "/proc-mtd", mtd));
    ASSERT_TRUE(makePackage(key(), h.tmp("k.pkg"), {{"KERNEL", "1.1.06", imageBytes(4000, 4)}}));
    const std::vector<std::string> before = partitions(h);
    ASSERT_TRUE(sendUpgrade(h, "/tmp/k.pkg", "1.1.06"));
    expectFailedAndGone(h);
    EXPECT_TRUE(partitions(h) == before) << "a partition was written";
  }
}

struct ToolRow {
  const char *tool;              // the tool that fails
  std::vector<std::string> ran;  // the stand-ins' log afterwards
  const char *failed;            // what the failing tool was asked
};

// A selection that could not be written is no success: status 1, no reboot.
TEST_F(Failure, failed_boot_switch_is_a_failed_update) {
  const ToolRow rows[] = {
      {"fw_setenv", {"fw_setenv2 bootcmd run bootcmd_aaa"}, "fw_setenv bootcmd run bootcmd_baa\n"},
      {"fw_setenv2", {}, "fw_setenv2 bootcmd run bootcmd_aaa\n"},
  };
  for (const ToolRow &row : rows) {
    SCOPED_TRACE(row.tool);
    Hub h;
    h.firstBin = h.dir.path + "/failing";
    ASSERT_TRUE(makeFailingTool(h.firstBin, row.tool));
    ASSERT_TRUE(startHub(h, "v2", "", pub()));
    const std::string kernel = imageBytes(4000, 5);
    ASSERT_TRUE(makePackage(key(), h.tmp("k.pkg"), {{"KERNEL", "1.1.06", kernel}}));
    ASSERT_TRUE(sendUpgrade(h, "/tmp/k.pkg", "1.1.06"));
    expectFailedAndGone(h, row.ran);
    EXPECT_EQ(readFile(h.root + "/failed.log"), row.failed);
  }
}

// upflash's verdict counts: an MCU that never takes the image is a failed update,
// however the kernel went (V2: the flash runs beside the download).
TEST_F(Failure, mcu_flash_that_fails_switches_nothing) {
  Hub h;
  h.mcusim = "-V 43010001 -F nohandshake";
  ASSERT_TRUE(startHub(h, "v2", "", pub()));
  ASSERT_TRUE(
      makePackage(key(), h.tmp("km.pkg"),
                  {{"KERNEL", "1.1.06", imageBytes(4000, 6)}, {"MCU", "1.0b68", imageBytes(2048, 7, "1.0b68")}}));
  ASSERT_TRUE(sendUpgrade(h, "/tmp/km.pkg", "1.0b68"));
  // upflash tries three times, 3 s each, before it gives up.
  expectFailedAndGone(h, {}, 3 * kWaitMs);
  EXPECT_TRUE(hubtest::waitOutput(*h.ns, "MCU flash failed, not switched", 0));
  EXPECT_FALSE(fileExists(h.root + "/mcu-received.bin"));
}

// A bus address that is no address ends imgkeeper with status 1 at start, as
// zonekeeper and cobridge do, instead of a service that runs on unjoined.
TEST(Startup, bad_bus_url_exits_with_status_1) {
  for (const char *url : {"bogus", "unix:", "mqtt://:1883", "http://hub:1883"}) {
    SCOPED_TRACE(url);
    hubtest::TempDir dir;
    hubtest::SpawnOptions opt;
    opt.env = {std::string("HUB_BUS_URL=") + url, "HUB_STATE_DIR=" + dir.path, "PATH=" + dir.path};
    auto p = hubtest::spawnProcess({hubtest::programPath("imgkeeper")}, opt);
    ASSERT_TRUE(p);
    ASSERT_TRUE(hubtest::waitExit(*p, kWaitMs));
    EXPECT_TRUE(WIFEXITED(p->status));
    EXPECT_EQ(WEXITSTATUS(p->status), 1);
    EXPECT_TRUE(hubtest::waitOutput(*p, "cannot join the bus (HUB_BUS_URL): exiting", 0));
  }
}

// Both copies of the environment damaged: the real tools read nothing and write
// nothing, so no slot can be chosen, nothing is written and nothing switched.
TEST_F(Failure, damaged_environment_writes_and_switches_nothing) {
  Hub h;
  ASSERT_TRUE(startHub(h, "v2", "", pub()));
  for (int n : {1, 2}) {
    std::string copy = partition(h, n);
    copy[10] ^= 0x20;  // inside the first variable: the CRC no longer holds
    ASSERT_TRUE(writeFile(h.root + "/mtd/mtd" + std::to_string(n), copy));
  }
  int status = 0;
  realEnv(h, "fw_env.config", {"bootcmd"}, &status);
  ASSERT_NE(status, 0) << "the real tool reads no environment";
  ASSERT_TRUE(makePackage(key(), h.tmp("k.pkg"), {{"KERNEL", "1.1.06", imageBytes(4000, 5)}}));
  const std::vector<std::string> before = partitions(h);
  ASSERT_TRUE(sendUpgrade(h, "/tmp/k.pkg", "1.1.06"));
  expectFailedAndGone(h);
  EXPECT_TRUE(partitions(h) == before) << "a partition was written";
}

}  // namespace
