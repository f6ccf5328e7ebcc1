// Erase-then-write into MTD partitions, through the platform's preload library
// that makes regular files named mtdN answer MEMGETINFO and MEMERASE: the test runs
// itself again with the library preloaded and the download calls run inside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ota_http.h"
#include "ota_test_pkg.h"
#include "testsupport.h"

namespace {

// Checks that an image bound to an MTD partition is erased and written correctly, and that an
// image too large leaves the partition as it was. A library can only be preloaded when a process
// starts, so runChild starts this same program again with LD_PRELOAD and a mode in the
// environment; main sees the mode and runs childInstall or childIoctls instead of the tests. The
// child reports through its exit status, and the parent then reads the partition file from the
// shared directory. PART has to agree with the size in the proc-mtd text.
constexpr size_t PART = 256 * 1024;
// Its presence in the environment makes main act as the child. The value is the mode: "ok",
// "refused" or "ioctl".
constexpr const char *CHILD = "OTA_MTD_CHILD";

// Inside the child: the update calls for KERNEL into DIR/mtd6. 0 when the library
// answered as `expect_ok` says, else the number of the step that differed.
int childInstall(const std::string &dir, bool expect_ok) {
  ota_http_register_down(nullptr, nullptr);
  char head[OTA_HTTP_HEAD_MAX];
  if (ota_http_down_head((dir + "/pkg").c_str(), head, sizeof head) != 0) {
    // Each check has its own number, 10 to 16 here and 20 to 25 in childIoctls, so the exit status
    // tells the parent which step differed.
    return 10;
  }
  ota_head_info_t info;
  if (ota_http_head_parse(head, "KERNEL", &info) != 0) {
    return 11;
  }
  ota_image_entry_t entry{};
  const char *slot = std::getenv("OTA_MTD_SLOT");
  std::snprintf(entry.path, sizeof entry.path, "%s", slot ? slot : (dir + "/mtd6").c_str());
  int set = ota_http_set_complete_info(&entry, &info);
  // Called even when binding failed, because the refused case needs -1 from both calls: a slot
  // that was not accepted must not be written either.
  int down = ota_http_down_file(&info);
  if (expect_ok) {
    // A capacity of PART shows that the slot was recognised as a partition; for a plain file it
    // stays 0.
    return set != 0 ? 12 : down != 0 ? 13 : info.capacity != PART ? 14 : 0;
  }
  return set != -1 ? 15 : down != -1 ? 16 : 0;
}

// Inside the child: the preload library's own answers.
int childIoctls(const std::string &dir) {
  int fd = open((dir + "/mtd6").c_str(), O_RDWR);
  mtd_info_user info{};
  if (fd < 0 || ioctl(fd, MEMGETINFO, &info) != 0) {
    return 20;
  }
  if (info.size != PART || info.erasesize != 0x8000) {
    return 21;  // the erase size the proc-mtd text gives
  }
  // Starts half a block in, as blocks are 0x8000 bytes. errno is cleared first so that an old
  // EINVAL cannot pass for this one.
  erase_info_user e{0x4000, 0x8000};
  errno = 0;
  if (ioctl(fd, MEMERASE, &e) != -1 || errno != EINVAL) {
    return 22;  // not block-aligned
  }
  // Start and length are both whole blocks, but 0x38000 + 0x10000 = 0x48000 lies past the end at
  // 0x40000, so the range alone is wrong.
  e = {static_cast<uint32_t>(PART - 0x8000), 0x10000};
  if (ioctl(fd, MEMERASE, &e) != -1 || errno != EINVAL) {
    return 23;  // past the end
  }
  // Erases the second block only. The parent checks that it reads 0xff and that the first block
  // kept its zeros.
  e = {0x8000, 0x8000};
  if (ioctl(fd, MEMERASE, &e) != 0) {
    return 24;
  }
  close(fd);
  int other = open((dir + "/other.bin").c_str(), O_RDWR | O_CREAT, 0644);
  errno = 0;
  if (other < 0 || ioctl(other, MEMGETINFO, &info) != -1 || errno != ENOTTY) {
    return 25;  // any other file is the C library's
  }
  close(other);
  return 0;
}

class OtaMtd : public ::testing::Test {
 protected:
  hubtest::TempDir dir;
  std::string kernel = otatest::pattern(100000, 3);

  void SetUp() override {
    ASSERT_TRUE(otatest::makeKeys(dir.path, "hub"));
    // Sizes are hexadecimal: 00040000 is 256 KiB, the same as PART, and 00008000 makes eight erase
    // blocks of 32 KiB.
    ASSERT_TRUE(otatest::writeFile(dir.file("proc-mtd"),
                                   "dev:    size   erasesize  name\n"
                                   "mtd5: 00040000 00008000 \"KA\"\n"
                                   "mtd6: 00040000 00008000 \"KB\"\n"));
    // The old image: every byte of it must be gone after the update.
    ASSERT_TRUE(otatest::writeFile(dir.file("mtd6"), std::string(PART, '\0')));
  }
  void package(const std::string &image) {
    ASSERT_TRUE(otatest::writeFile(dir.file("pkg"),
                                   otatest::buildPackage(dir.file("hub-key.pem"), {{"KERNEL", "1.1.06", image}})));
  }
  // Returns the child's exit status, or -1 when it could not be started, ran past 60 seconds or
  // was ended by a signal. A failing step is reported here together with the child's output.
  int runChild(const char *mode, const std::string &writesize = "1") {
    char self[4096];
    // readlink does not terminate what it writes, so one byte is kept free for the zero set below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
      return -1;
    }
    self[n] = '\0';
    hubtest::SpawnOptions opt;
    opt.env = {std::string(CHILD) + "=" + mode,
               "OTA_MTD_DIR=" + dir.path,
               "LD_PRELOAD=" + hubtest::binaryDir() + "/lib/libmtdioctl.so",
               "HUB_PROC_MTD=" + dir.file("proc-mtd"),
               "HUB_SIM_MTD_WRITESIZE=" + writesize,
               std::string(OTA_HTTP_PUBKEY_ENV) + "=" + dir.file("hub-pub.pem")};
    auto p = hubtest::spawnProcess({self}, opt);
    if (!p || !hubtest::waitExit(*p, 60000)) {
      return -1;
    }
    if (!WIFEXITED(p->status) || WEXITSTATUS(p->status) != 0) {
      ADD_FAILURE() << "child step " << WEXITSTATUS(p->status) << "\n" << hubtest::outputOf(*p);
    }
    return WIFEXITED(p->status) ? WEXITSTATUS(p->status) : -1;
  }
};

TEST_F(OtaMtd, partition_is_erased_then_written) {
  package(kernel);
  ASSERT_EQ(runChild("ok"), 0);
  std::string part = otatest::readFile(dir.file("mtd6"));
  ASSERT_EQ(part.size(), PART) << "a partition keeps its size";
  EXPECT_EQ(part.substr(0, kernel.size()), kernel);
  // The image ends in the fourth block, at 100000 of 131072. All 162144 bytes behind it must read
  // 0xff, so the blocks the image never reaches are erased too.
  EXPECT_EQ(part.substr(kernel.size()), std::string(PART - kernel.size(), '\xff')) << "erased behind the image";
}

TEST_F(OtaMtd, last_page_of_a_nand_partition_is_padded_as_erased) {
  package(kernel);  // 100000 bytes end inside a 2048-byte page
  // With 2048-byte pages the image fills 48 pages and 1696 bytes of the next. The remaining 352
  // bytes of that page must read as erased.
  ASSERT_EQ(runChild("ok", "2048"), 0);
  std::string part = otatest::readFile(dir.file("mtd6"));
  ASSERT_EQ(part.size(), PART);
  EXPECT_EQ(part.substr(0, kernel.size()), kernel);
  EXPECT_EQ(part.substr(kernel.size()), std::string(PART - kernel.size(), '\xff'));
}

TEST_F(OtaMtd, image_larger_than_its_partition_is_refused_untouched) {
  package(otatest::pattern(PART + 1, 4));
  // One byte more than the partition holds. The old zeros are still there afterwards, so the
  // refusal comes before the erase.
  ASSERT_EQ(runChild("refused"), 0);
  EXPECT_EQ(otatest::readFile(dir.file("mtd6")), std::string(PART, '\0'));
}

TEST_F(OtaMtd, preload_answers_like_the_mtd_layer) {
  ASSERT_EQ(runChild("ioctl"), 0);
  std::string part = otatest::readFile(dir.file("mtd6"));
  EXPECT_EQ(part.substr(0x8000, 0x8000), std::string(0x8000, '\xff'));
  EXPECT_EQ(part.substr(0, 0x8000), std::string(0x8000, '\0'));
}

// As the update manager runs in the simulator: /dev/mtd6 of the namespace, laid out
// by the platform stand-ins, with the erase size their proc-mtd text gives.
TEST_F(OtaMtd, dev_mtd_in_the_simulators_namespace) {
  package(kernel);
  const std::string sim = std::string(HUB_SOURCE_DIR) + "/sim";
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  auto p = hubtest::spawnProcess({sim + "/platform/mkplatform.sh", "--uboot", "v2", "--kernel-size", "256K", dir.path});
  ASSERT_TRUE(p && hubtest::waitExit(*p, 30000) && p->status == 0) << hubtest::outputOf(*p);
  // Written after the platform script has laid out the directory. Zeros differ from erased flash,
  // so a skipped erase would show.
  ASSERT_TRUE(otatest::writeFile(dir.file("mtd/mtd6"), std::string(PART, '\0')));  // the old image
  // The variables are set through env inside the namespace, so the library is preloaded into the
  // test program and not into the shell or the script. With exec, the program's exit status
  // becomes that of the shell.
  std::string inner = std::string("mkplatform.sh --link && exec env ") + CHILD + "=ok OTA_MTD_DIR=" + dir.path +
                      " OTA_MTD_SLOT=/dev/mtd6 LD_PRELOAD=" + hubtest::binaryDir() + "/lib/libmtdioctl.so " +
                      OTA_HTTP_PUBKEY_ENV + "=" + dir.file("hub-pub.pem") + " " + self;
  auto ns = hubtest::spawnProcess(
      {sim + "/ns/hubns.sh", "--root", dir.path, "--bin", sim + "/platform/bin", "--", "/bin/sh", "-c", inner});
  ASSERT_TRUE(ns && hubtest::waitExit(*ns, 60000));
  EXPECT_EQ(ns->status, 0) << hubtest::outputOf(*ns);
  std::string part = otatest::readFile(dir.file("mtd/mtd6"));
  ASSERT_EQ(part.size(), PART);
  EXPECT_EQ(part.substr(0, kernel.size()), kernel);
  EXPECT_EQ(part.substr(kernel.size()), std::string(PART - kernel.size(), '\xff'));
}

TEST_F(OtaMtd, without_the_preload_a_partition_file_is_written_as_a_file) {
  package(kernel);
  // This test makes the calls in the parent process itself, so it sets the key here and removes it
  // at the end.
  setenv(OTA_HTTP_PUBKEY_ENV, dir.file("hub-pub.pem").c_str(), 1);
  ota_http_register_down(nullptr, nullptr);
  char head[OTA_HTTP_HEAD_MAX];
  ASSERT_EQ(ota_http_down_head(dir.file("pkg").c_str(), head, sizeof head), 0);
  ota_head_info_t info;
  ASSERT_EQ(ota_http_head_parse(head, "KERNEL", &info), 0);
  ota_image_entry_t entry{};
  std::snprintf(entry.path, sizeof entry.path, "%s", dir.file("mtd6").c_str());
  ASSERT_EQ(ota_http_set_complete_info(&entry, &info), 0);
  EXPECT_EQ(info.capacity, 0u);
  ASSERT_EQ(ota_http_down_file(&info), 0);
  // The file is cut to the 100000 bytes of the image, where a partition would have kept its 256
  // KiB.
  EXPECT_EQ(otatest::readFile(dir.file("mtd6")), kernel);
  unsetenv(OTA_HTTP_PUBKEY_ENV);
}

}  // namespace

int main(int argc, char **argv) {
  // Comes before the test framework starts, so a child never runs the tests and cannot start
  // children of its own.
  if (const char *mode = std::getenv(CHILD)) {
    std::string dir = std::getenv("OTA_MTD_DIR");
    if (std::strcmp(mode, "ioctl") == 0) {
      return childIoctls(dir);
    }
    return childInstall(dir, std::strcmp(mode, "ok") == 0);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
