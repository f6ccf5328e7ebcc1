// imgkeeper end to end, updates that succeed: a signed local package on V2 and on V1
// environments with kernel, root file system, application, MCU and NCP images; a
// package with nothing new; the same URL twice.
#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

#include "imgkeeper_rig.h"

using namespace ikrig;

namespace {

using Update = KeySuite;

// With the hub running from aaa, these are the slots an update writes: kernel, root file system
// and application in that order.
constexpr int kKB = 6, kRB = 8, kAB = 10;  // partitions named KB, RB, AB

// One image of each kind, each with a version other than the one the hub runs, so that none is
// skipped. The first three sizes are not multiples of 1024 (the kernel has 102417 bytes), so the
// last piece of each is a partial one. The MCU and NCP images begin with their version, which the
// simulators read.
struct Full {
  std::string kernel = imageBytes(100 * 1024 + 17, 1);
  std::string rootfs = imageBytes(150 * 1024 + 3, 2);
  std::string app = imageBytes(70 * 1024 + 9, 3);
  std::string mcu = imageBytes(8 * 1024, 4, "1.0b68");  // whole XMODEM blocks
  std::string ncp = imageBytes(5000, 5, "1.0.04");
  std::vector<Image> images() const {
    return {{"KERNEL", "1.1.06", kernel},
            {"ROOTFS_ZIP", "1.1.02", rootfs},
            {"APP_ZIP", "1.2.83", app},
            {"MCU", "1.0b68", mcu},
            {"NCP", "1.0.04", ncp}};
  }
};

// The partition holds the image, then erased flash.
void expectPartition(const Hub &h, int n, const std::string &image) {
  const std::string p = partition(h, n);
  // Stops here if the partition is too short, since the search below starts at the end of the
  // image. The assertion leaves only this helper, not the calling test.
  ASSERT_GE(p.size(), image.size());
  EXPECT_TRUE(p.compare(0, image.size(), image) == 0) << "mtd" << n;
  EXPECT_EQ(p.find_first_not_of('\xff', image.size()), std::string::npos) << "mtd" << n;
}

// An update reports status 5 with 1 percent first, then never a lower percentage than before, and
// ends with status 0 at 100 percent.
void expectReportSequence(Hub &h) {
  const std::vector<Report> r = reports(h);
  ASSERT_GE(r.size(), 3u);
  EXPECT_EQ(r.front().status, 5);
  EXPECT_EQ(r.front().percent, 1);
  int last = 0;
  // Leaves out the last report, which is the final result. Writing i + 1 < size avoids subtracting
  // from an unsigned size.
  for (size_t i = 0; i + 1 < r.size(); ++i) {
    EXPECT_EQ(r[i].status, 5) << i;
    EXPECT_GE(r[i].percent, last) << i;
    last = r[i].percent;
  }
  EXPECT_EQ(r.back().status, 0);
  EXPECT_EQ(r.back().percent, 100);
}

// Runs a package with all five images through the hub and checks each destination. The uboot
// version decides only the boot selection, so the expected log is passed in while the other checks
// stay the same.
void runFull(Hub &h, const std::string &uboot, const std::string &key, const std::string &pub,
             const std::vector<std::string> &expectedLog, const char *ncpVersion) {
  ASSERT_TRUE(startHub(h, uboot, "", pub));
  Full f;
  ASSERT_TRUE(makePackage(key, h.tmp("update.pkg"), f.images()));
  ASSERT_TRUE(sendUpgrade(h, "/tmp/update.pkg", "1.2.83"));
  // The reboot comes after the images are written and the selection is set, so the files can be
  // compared from here on.
  ASSERT_TRUE(waitFileHas(h.root + "/reboot.log", "reboot", kWaitMs));

  expectPartition(h, kKB, f.kernel);
  expectPartition(h, kRB, f.rootfs);
  expectPartition(h, kAB, f.app);
  EXPECT_EQ(readFile(h.tmp("QRPX305.bin")), f.mcu);
  EXPECT_EQ(readFile(h.tmp("ncp.gbl")), f.ncp);
  ASSERT_TRUE(waitFileHas(h.root + "/mcu-received.bin", "SIMVER", kWaitMs));
  EXPECT_EQ(readFile(h.root + "/mcu-received.bin"), f.mcu);
  // The service call carries the version passed in by the test, "0" in both cases. The check after
  // it shows that the Zigbee side ends up with 1.0.04, taken from the image itself.
  EXPECT_TRUE(
      waitText(h, std::string("{\"deviceModel\":\"hub_ds\",\"subDeviceId\":\"first\",\"method\":\"callService\","
                              "\"data\":{\"service\":\"otaNcp\",\"intPara\":{\"tty\":\"/dev/ttySAK1\","
                              "\"filePath\":\"/tmp/ncp.gbl\",\"version\":\"") +
                      ncpVersion + "\"}}}"));
  // The request reached the Zigbee network service, which took the image's version.
  EXPECT_TRUE(waitZigbeeState(h, "\"ncpVersion\":\"1.0.04\""));
  EXPECT_EQ(platformLog(h), expectedLog);
  expectReportSequence(h);
  EXPECT_TRUE(hubtest::isRunning(*h.ns));
}

TEST_F(Update, v2_package_lands_in_its_slots_and_flips_each_letter) {
  Hub h;
  runFull(h, "v2", key(), pub(), {"fw_setenv2 bootcmd run bootcmd_aaa", "fw_setenv bootcmd run bootcmd_bbb", "reboot"},
          "0");
  // Read back by the real tools: both environments are whole U-Boot images.
  EXPECT_EQ(realEnv(h, "fw_env.config", {"bootcmd"}), "bootcmd=run bootcmd_bbb\n");
  EXPECT_EQ(realEnv(h, "fw_env2.config", {"bootcmd"}), "bootcmd=run bootcmd_aaa\n");
  EXPECT_NE(realEnv(h, "fw_env.config", {"bootcmd_bbb"}).find("bootcmd_bbb=setenv bootargs"), std::string::npos);
}

TEST_F(Update, v1_package_switches_to_the_other_script) {
  Hub h;
  runFull(h, "v1", key(), pub(), {"fw_setenv2 bootcmd run bootcmd_a", "fw_setenv bootcmd run bootcmd_b", "reboot"},
          "0");
  EXPECT_EQ(realEnv(h, "fw_env.config", {"bootcmd"}), "bootcmd=run bootcmd_b\n");
  EXPECT_EQ(realEnv(h, "fw_env2.config", {"bootcmd"}), "bootcmd=run bootcmd_a\n");
}

// Starts from the one-letter script on a v2 environment, where it stands for all three slots.
// Kernel and application are new and the root file system is not, so the first and third letters
// flip and the result is bab.
TEST_F(Update, v2_kernel_and_app_from_run_bootcmd_a_gives_bab) {
  Hub h;
  ASSERT_TRUE(startHub(h, "v2", "bootcmd_a", pub()));
  const std::string kernel = imageBytes(3000, 7), app = imageBytes(4000, 8);
  ASSERT_TRUE(
      makePackage(key(), h.tmp("ka.pkg"),
                  {{"KERNEL", "1.1.06", kernel}, {"APP", "1.2.90", app}, {"ROOTFS", "1.1.01", imageBytes(100, 9)}}));
  ASSERT_TRUE(sendUpgrade(h, "/tmp/ka.pkg", "1.2.90"));
  ASSERT_TRUE(waitFileHas(h.root + "/reboot.log", "reboot", kWaitMs));
  expectPartition(h, kKB, kernel);
  expectPartition(h, kAB, app);
  // The root file system's version is the expected one: its slot stays erased.
  EXPECT_EQ(partition(h, kRB).find_first_not_of('\xff'), std::string::npos);
  EXPECT_EQ(platformLog(h), (std::vector<std::string>{"fw_setenv2 bootcmd run bootcmd_a",
                                                      "fw_setenv bootcmd run bootcmd_bab", "reboot"}));
}

TEST_F(Update, nothing_new_is_reported_finished_and_the_same_url_may_come_again) {
  Hub h;
  ASSERT_TRUE(startHub(h, "v2", "", pub()));
  ASSERT_TRUE(makePackage(key(), h.tmp("same.pkg"),
                          {{"KERNEL", "1.1.05", imageBytes(2000, 11)}, {"MCU", "1.0b67", imageBytes(1024, 12)}}));
  ASSERT_TRUE(sendUpgrade(h, "/tmp/same.pkg", "1.1.05"));
  ASSERT_TRUE(hubtest::waitOutput(*h.ns, "not thing to update", kWaitMs));
  // The update is over: the cloud hears it finished, and the package may be asked
  // for again (republished at the same URL).
  ASSERT_TRUE(waitText(h, "\"upgradeStatus\":208"));
  const size_t mark = hubtest::outputOf(*h.ns).size();
  ASSERT_TRUE(sendUpgrade(h, "/tmp/same.pkg", "1.1.05"));
  ASSERT_TRUE(hubtest::waitOutput(*h.ns, "not thing to update", kWaitMs, mark));
  EXPECT_EQ(hubtest::outputOf(*h.ns).find("url is same", mark), std::string::npos);
  // The service still answers, and nothing was switched or rebooted.
  ASSERT_TRUE(sendText(h, "{\"method\":\"getTsVersion\",\"traceId\":\"5\",\"data\":{}}"));
  ASSERT_TRUE(waitText(h, "{\"method\":\"getTsVersion\",\"traceId\":\"5\",\"data\":{\"version\":\"UNKNOW(1.2.82)\"}}"));
  EXPECT_TRUE(platformLog(h).empty());
  EXPECT_FALSE(fileExists(h.root + "/reboot.log"));
  EXPECT_EQ(partition(h, kKB).find_first_not_of('\xff'), std::string::npos);
  const std::vector<Report> r = reports(h);
  ASSERT_EQ(r.size(), 4u);
  for (size_t i : {0u, 2u}) {
    EXPECT_EQ(r[i].status, 5);
    EXPECT_EQ(r[i].percent, 1);
    EXPECT_EQ(r[i + 1].status, 0);
    EXPECT_EQ(r[i + 1].percent, 100);
  }
  EXPECT_TRUE(hubtest::isRunning(*h.ns));
}

// Waits until the hub has rebooted count times (the stand-in only logs it).
bool waitReboots(const Hub &h, size_t count) {
  std::string want;
  for (size_t i = 0; i < count; ++i) want += "reboot\n";
  return waitFileHas(h.root + "/reboot.log", want, kWaitMs);
}

struct Step {
  std::vector<Image> images;
  std::vector<std::pair<int, size_t>> written;  // partition and index of the image in it
  const char *selected;                         // the script "bootcmd" runs afterwards
};

// Updates one after the other, as a hub gets them: each writes the slots the running
// selection does not name, and the selection then names them; the slots the hub
// runs from keep what they hold.
void runInARow(const std::string &uboot, const std::string &key, const std::string &pub,
               const std::vector<Step> &steps) {
  Hub h;
  ASSERT_TRUE(startHub(h, uboot, "", pub));
  std::vector<std::string> held(11);
  for (int n = 0; n <= 10; ++n) held[static_cast<size_t>(n)] = partition(h, n);
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("update " + std::to_string(i + 1));
    const Step &step = steps[i];
    const std::string name = "u" + std::to_string(i) + ".pkg";
    ASSERT_TRUE(makePackage(key, h.tmp(name), step.images));
    ASSERT_TRUE(sendUpgrade(h, "/tmp/" + name, "9." + std::to_string(i), std::to_string(100 + i)));
    ASSERT_TRUE(waitReboots(h, i + 1));
    for (const auto &[n, at] : step.written) {
      expectPartition(h, n, step.images[at].bytes);
      held[static_cast<size_t>(n)] = partition(h, n);
    }
    // mtd1 and mtd2 hold the boot environment, which the switch rewrites.
    for (int n = 0; n <= 10; ++n) {
      if (n != 1 && n != 2) {
        EXPECT_EQ(partition(h, n), held[static_cast<size_t>(n)]) << "mtd" << n;
      }
    }
    EXPECT_EQ(realEnv(h, "fw_env.config", {"bootcmd"}), std::string("bootcmd=run ") + step.selected + "\n");
    const std::vector<Report> r = reports(h);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.back().status, 0);
  }
}

TEST_F(Update, v2_three_updates_in_a_row_write_the_free_slots_and_select_them) {
  const Image k1{"KERNEL", "1.1.06", imageBytes(3000, 41)}, r1{"ROOTFS", "1.1.02", imageBytes(5000, 42)},
      a1{"APP", "1.2.83", imageBytes(4000, 43)}, k2{"KERNEL", "1.1.07", imageBytes(3100, 44)},
      a2{"APP_ZIP", "1.2.84", imageBytes(4100, 45)}, r3{"ROOTFS_ZIP", "1.1.03", imageBytes(5100, 46)};
  // KA 5, KB 6, RA 7, RB 8, AA 9, AB 10.
  runInARow("v2", key(), pub(),
            {{{k1, r1, a1}, {{6, 0}, {8, 1}, {10, 2}}, "bootcmd_bbb"},
             {{k2, a2}, {{5, 0}, {9, 1}}, "bootcmd_aba"},
             {{r3}, {{7, 0}}, "bootcmd_aaa"}});
}

TEST_F(Update, v1_two_updates_in_a_row_alternate_the_whole_system) {
  const Image k1{"KERNEL", "1", imageBytes(3000, 51)}, r1{"ROOTFS", "1", imageBytes(5000, 52)},
      a1{"APP", "1", imageBytes(4000, 53)}, k2{"KERNEL", "2", imageBytes(3100, 54)},
      r2{"ROOTFS", "2", imageBytes(5100, 55)}, a2{"APP", "2", imageBytes(4100, 56)};
  runInARow(
      "v1", key(), pub(),
      {{{k1, r1, a1}, {{6, 0}, {8, 1}, {10, 2}}, "bootcmd_b"}, {{k2, r2, a2}, {{5, 0}, {7, 1}, {9, 2}}, "bootcmd_a"}});
}

// The reboot waits for the MCU's flash, however long it takes (here its bootloader
// answers eight blocks late, longer than the update's own final waits).
TEST_F(Update, reboot_waits_for_a_slow_mcu_flash) {
  Hub h;
  h.mcusim = "-V 43010001";
  for (int n = 1; n <= 8; ++n) h.mcusim += " -F late=" + std::to_string(n) + ":450";
  ASSERT_TRUE(startHub(h, "v2", "", pub()));
  const std::string mcu = imageBytes(2048, 47, "1.0b68");
  ASSERT_TRUE(makePackage(key(), h.tmp("m.pkg"), {{"KERNEL", "1.1.06", imageBytes(3000, 48)}, {"MCU", "1.0b68", mcu}}));
  ASSERT_TRUE(sendUpgrade(h, "/tmp/m.pkg", "1.0b68"));
  ASSERT_TRUE(waitFileHas(h.root + "/reboot.log", "reboot", 2 * kWaitMs));
  // The bootloader had the whole image when the hub rebooted.
  EXPECT_EQ(readFile(h.root + "/mcu-received.bin"), mcu);
  EXPECT_EQ(reports(h).back().status, 0);
}

// The start-up check (MCU of another version, slow to answer) and an update's MCU
// flash never overlap: the update's image is what the MCU ends with.
TEST_F(Update, start_up_check_and_update_flash_never_overlap) {
  Hub h;
  const std::string builtin = imageBytes(2048, 13, "1.0b67");
  std::filesystem::create_directories(h.dir.path + "/usr-back");
  ASSERT_TRUE(writeFile(h.dir.path + "/usr-back/QRPX305_encrypted.bin", builtin));
  h.mcusim = "-V 42010001 -w 1500";  // 1.0b66, slow to answer
  ASSERT_TRUE(startHub(h, "v2", "", pub()));
  const std::string mcu = imageBytes(2048, 49, "1.0b68");
  ASSERT_TRUE(makePackage(key(), h.tmp("m.pkg"), {{"MCU", "1.0b68", mcu}}));
  ASSERT_TRUE(sendUpgrade(h, "/tmp/m.pkg", "1.0b68"));
  ASSERT_TRUE(waitFileHas(h.root + "/reboot.log", "reboot", 2 * kWaitMs));
  // The check has ended (it flashed the built-in image first, or left the MCU to
  // the update): nothing was flashed after the update's image.
  const size_t start = 0;
  bool ended = false;
  for (int i = 0; i < kWaitMs / 50 && !ended; ++i) {
    ended = hubtest::findOutput(*h.ns, "child process!n exit", start) != std::string::npos ||
            hubtest::findOutput(*h.ns, "MCU check skipped", start) != std::string::npos;
    if (!ended) usleep(50000);
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(readFile(h.root + "/mcu-received.bin"), mcu);
  EXPECT_EQ(reports(h).back().status, 0);
}

}  // namespace
