// imgkeeper end to end, updates that succeed: a signed local package on V2 and on V1
// environments with kernel, root file system, application, MCU and NCP images; a
// package with nothing new; the same URL twice.
#include <gtest/gtest.h>

#include <filesystem>

#include "imgkeeper_rig.h"

using namespace ikrig;

namespace {

using Update = KeySuite;

constexpr int kKB = 6, kRB = 8, kAB = 10;  // partitions named KB, RB, AB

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
  ASSERT_GE(p.size(), image.size());
  EXPECT_TRUE(p.compare(0, image.size(), image) == 0) << "mtd" << n;
  EXPECT_EQ(p.find_first_not_of('\xff', image.size()), std::string::npos) << "mtd" << n;
}

void expectReportSequence(Hub &h) {
  const std::vector<Report> r = reports(h);
  ASSERT_GE(r.size(), 3u);
  EXPECT_EQ(r.front().status, 5);
  EXPECT_EQ(r.front().percent, 1);
  int last = 0;
  for (size_t i = 0; i + 1 < r.size(); ++i) {
    EXPECT_EQ(r[i].status, 5) << i;
    EXPECT_GE(r[i].percent, last) << i;
    last = r[i].percent;
  }
  EXPECT_EQ(r.back().status, 0);
  EXPECT_EQ(r.back().percent, 100);
}

void runFull(Hub &h, const std::string &uboot, const std::string &key, const std::string &pub,
             const std::vector<std::string> &expectedLog, const char *ncpVersion) {
  ASSERT_TRUE(startHub(h, uboot, "", pub));
  Full f;
  ASSERT_TRUE(makePackage(key, h.tmp("update.pkg"), f.images()));
  ASSERT_TRUE(sendUpgrade(h, "/tmp/update.pkg", "1.2.83"));
  ASSERT_TRUE(waitFileHas(h.root + "/reboot.log", "reboot", kWaitMs));

  expectPartition(h, kKB, f.kernel);
  expectPartition(h, kRB, f.rootfs);
  expectPartition(h, kAB, f.app);
  EXPECT_EQ(readFile(h.tmp("QRPX305.bin")), f.mcu);
  EXPECT_EQ(readFile(h.tmp("ncp.gbl")), f.ncp);
  ASSERT_TRUE(waitFileHas(h.root + "/mcu-received.bin", "SIMVER", kWaitMs));
  EXPECT_EQ(readFile(h.root + "/mcu-received.bin"), f.mcu);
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

TEST_F(Update, nothing_new_means_no_reboot_and_the_same_url_is_ignored) {
  Hub h;
  ASSERT_TRUE(startHub(h, "v2", "", pub()));
  ASSERT_TRUE(makePackage(key(), h.tmp("same.pkg"),
                          {{"KERNEL", "1.1.05", imageBytes(2000, 11)}, {"MCU", "1.0b67", imageBytes(1024, 12)}}));
  ASSERT_TRUE(sendUpgrade(h, "/tmp/same.pkg", "1.1.05"));
  ASSERT_TRUE(hubtest::waitOutput(*h.ns, "not thing to update", kWaitMs));
  const size_t mark = hubtest::outputOf(*h.ns).size();
  ASSERT_TRUE(sendUpgrade(h, "/tmp/same.pkg", "1.1.05"));
  ASSERT_TRUE(hubtest::waitOutput(*h.ns, "url is same ,Ignor this ota", kWaitMs, mark));
  // The service still answers, and nothing was switched or rebooted.
  ASSERT_TRUE(sendText(h, "{\"method\":\"getTsVersion\",\"traceId\":\"5\",\"data\":{}}"));
  ASSERT_TRUE(waitText(h, "{\"method\":\"getTsVersion\",\"traceId\":\"5\",\"data\":{\"version\":\"UNKNOW(1.2.82)\"}}"));
  EXPECT_TRUE(platformLog(h).empty());
  EXPECT_FALSE(fileExists(h.root + "/reboot.log"));
  EXPECT_EQ(partition(h, kKB).find_first_not_of('\xff'), std::string::npos);
  const std::vector<Report> r = reports(h);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, 5);
  EXPECT_EQ(r[0].percent, 1);
  EXPECT_TRUE(hubtest::isRunning(*h.ns));
}

TEST_F(Update, mcu_of_another_version_gets_the_built_in_image_at_start) {
  Hub h;
  const std::string builtin = imageBytes(2048, 13, "1.0b67");
  std::filesystem::create_directories(h.dir.path + "/usr-back");
  ASSERT_TRUE(writeFile(h.dir.path + "/usr-back/QRPX305_encrypted.bin", builtin));
  h.mcusim = "-V 42010001";  // 1.0b66
  ASSERT_TRUE(startHub(h, "v2", "", pub()));
  ASSERT_TRUE(hubtest::waitOutput(*h.ns, "version is not same \"1.0b66", kWaitMs));
  ASSERT_TRUE(waitFileHas(h.root + "/mcu-received.bin", "SIMVER", kWaitMs));
  EXPECT_EQ(readFile(h.root + "/mcu-received.bin"), builtin);
  EXPECT_FALSE(fileExists(h.root + "/reboot.log"));
}

}  // namespace
