// The platform stand-ins as the update manager uses them: its own shell commands,
// run through the shell with the stand-ins first on PATH, over a laid-out platform.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "testsupport.h"

namespace {

const std::string SIM = std::string(HUB_SOURCE_DIR) + "/sim/platform";

// The partition lookups and probes, exactly as the update manager runs them.
const char *const LOOKUP_KB = "cat /proc/mtd | grep -E \"KB\" |grep -E -o \"mtd[0-9]+\" |grep -E -o \"[0-9]+\"";
// The middle grep is needed because a line such as mtd6: 00020000 00010000 "KB" has digits in its
// sizes too; cutting out mtd6 first leaves only 6 for the last grep.
const char *const LOOKUP_RB = "cat /proc/mtd | grep -E \"RB\" |grep -E -o \"mtd[0-9]+\" |grep -E -o \"[0-9]+\"";
const char *const LOOKUP_AB = "cat /proc/mtd | grep -E \"AB\" |grep -E -o \"mtd[0-9]+\" |grep -E -o \"[0-9]+\"";
// Told apart by output, not status: V1 prints nothing on stdout, V2 a line starting with
// bootcmd_aaa=.
const char *const PROBE = "fw_printenv bootcmd_aaa";
// From bootcmd=run bootcmd_b the grep keeps bootcmd_b and cut leaves b.
const char *const V1_LETTER = "fw_printenv bootcmd | grep -E -o \"bootcmd_[a-b]\" | cut -d _ -f 2";

// status is the exit code, or -1 when the shell could not be started, ran past 30 seconds or ended
// by a signal. For a pipeline it is the last command's code, so tests that check a tool's status
// run it alone.
struct Shell {
  int status;
  std::string out;
};

using hubtest::readFile;

class PlatformStandin : public ::testing::Test {
 protected:
  hubtest::TempDir root;

  // stdout of `cmd` (stderr dropped, as a capture through popen sees it), "\n" line ends.
  Shell sh(const std::string &cmd) {
    hubtest::SpawnOptions opt;
    opt.env = {"HUBNS_ROOT=" + root.path, "PATH=" + SIM + "/bin:" + std::getenv("PATH")};
    // The parentheses make the redirection cover every command of a pipeline, not just the last.
    auto p = hubtest::spawnProcess({"/bin/sh", "-c", "(" + cmd + ") 2>/dev/null"}, opt);
    if (!p || !hubtest::waitExit(*p, 30000)) {
      return {-1, ""};
    }
    std::string out = hubtest::outputOf(*p);
    // Searching from the start again after each replacement also reduces "\r\r\n" to "\n".
    for (size_t at; (at = out.find("\r\n")) != std::string::npos;) {
      out.replace(at, 2, "\n");
    }
    return {WIFEXITED(p->status) ? WEXITSTATUS(p->status) : -1, out};
  }
  // The ASSERT leaves only this helper, so a test carries on after a failed layout. Sizes are
  // whole 64 KiB erase blocks, small to keep the files short.
  void layout(const std::string &args) {
    Shell s = sh(SIM + "/mkplatform.sh " + args + " --kernel-size 128K --rootfs-size 256K --app-size 64K " + root.path);
    ASSERT_EQ(s.status, 0) << s.out;
  }
};

TEST_F(PlatformStandin, v1_environment_and_partitions) {
  layout("--uboot v1");
  EXPECT_EQ(sh(PROBE).out, "") << "V1: no bootcmd_aaa";
  EXPECT_EQ(sh(LOOKUP_KB).out, "6\n");
  EXPECT_EQ(sh(LOOKUP_RB).out, "8\n");
  EXPECT_EQ(sh(LOOKUP_AB).out, "10\n");
  EXPECT_EQ(sh(V1_LETTER).out, "a\n");
  EXPECT_EQ(sh("fw_setenv bootcmd run bootcmd_b").status, 0);
  EXPECT_EQ(sh(V1_LETTER).out, "b\n");
  EXPECT_EQ(sh("fw_printenv bootcmd").out, "bootcmd=run bootcmd_b\n");
}

TEST_F(PlatformStandin, v2_environment_has_the_three_letter_scripts) {
  layout("--uboot v2");
  Shell probe = sh(PROBE);
  // rfind from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(probe.out.rfind("bootcmd_aaa=", 0), 0u) << probe.out;
  EXPECT_EQ(sh("fw_printenv bootcmd").out, "bootcmd=run bootcmd_aaa\n");
  EXPECT_EQ(sh("fw_printenv bootcmd_bab | cut -d = -f 1").out, "bootcmd_bab\n");
  // Laying out again over the same root replaces the earlier boot selection.
  layout("--uboot v2 --bootcmd bootcmd_a");
  EXPECT_EQ(sh("fw_printenv bootcmd").out, "bootcmd=run bootcmd_a\n") << "an old-style selection on V2";
}

TEST_F(PlatformStandin, commit_and_reboot_are_recorded_in_order) {
  layout("--uboot v2");
  // The newline inside the command must not add an empty line to the log compared below.
  ASSERT_EQ(sh("fw_setenv2 bootcmd run bootcmd_aaa\n").status, 0);
  ASSERT_EQ(sh("fw_setenv bootcmd run bootcmd_bab").status, 0);
  ASSERT_EQ(sh("reboot").status, 0);
  EXPECT_EQ(readFile(root.file("platform.log")),
            "fw_setenv2 bootcmd run bootcmd_aaa\nfw_setenv bootcmd run bootcmd_bab\nreboot\n");
  EXPECT_EQ(readFile(root.file("reboot.log")), "reboot\n");
  // fw_setenv2 wrote to uboot2.env, so the first environment holds only the later fw_setenv value.
  EXPECT_EQ(sh("fw_printenv bootcmd").out, "bootcmd=run bootcmd_bab\n");
  // The leading newline ties the match to a whole line.
  EXPECT_NE(readFile(root.file("uboot2.env")).find("\nbootcmd=run bootcmd_aaa\n"), std::string::npos);
  // The other variables stay as they were.
  EXPECT_EQ(sh("fw_printenv baudrate").out, "baudrate=115200\n");
}

TEST_F(PlatformStandin, environment_tools_behave_like_the_real_ones) {
  layout("--uboot v1");
  Shell missing = sh("fw_printenv nothing_here");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(sh("fw_printenv bootcmd_a bootcmd_b | cut -d = -f 1").out, "bootcmd_a\nbootcmd_b\n");
  // Arguments after the name are joined by single spaces, giving two words x.
  EXPECT_EQ(sh("fw_setenv newvar 'two words' x").status, 0);
  EXPECT_EQ(sh("fw_printenv newvar").out, "newvar=two words x\n");
  EXPECT_EQ(sh("fw_setenv newvar").status, 0) << "no value deletes";
  EXPECT_EQ(sh("fw_printenv newvar").status, 1);
  // An equals sign separates name from value in the environment, so a name holding one is refused.
  EXPECT_NE(sh("fw_setenv 'a=b' c").status, 0);
  // A name that is a prefix of another is not mistaken for it.
  EXPECT_EQ(sh("fw_printenv bootcmd").out, "bootcmd=run bootcmd_a\n");
}

TEST_F(PlatformStandin, cat_answers_proc_mtd_only) {
  layout("--uboot v1");
  EXPECT_EQ(sh("cat /proc/mtd | head -1").out, "dev:    size   erasesize  name\n");
  EXPECT_EQ(sh("cat /proc/mtd").out, readFile(root.file("proc-mtd")));
  EXPECT_EQ(sh("echo hello | cat").out, "hello\n");
  EXPECT_EQ(sh("cat " + root.file("uboot.env") + " | head -1").out, "baudrate=115200\n");
  // cat -n pads its number with blanks and a tab; tr squeezes each run to one space.
  EXPECT_EQ(sh("cat -n " + root.file("uboot.env") + " | head -1 | tr -s ' \\t' ' '").out, " 1 baudrate=115200\n");
}

TEST_F(PlatformStandin, partitions_are_erased_files_of_their_sizes) {
  layout("--uboot v2");
  std::string kb = readFile(root.file("mtd/mtd6"));
  // Erased flash reads as 0xFF, not zero.
  EXPECT_EQ(kb, std::string(128 * 1024, '\xff'));
  EXPECT_EQ(readFile(root.file("mtd/mtd8")).size(), 256u * 1024);
  EXPECT_EQ(readFile(root.file("mtd/mtd10")).size(), 64u * 1024);
  // 128K is 0x20000 and the erase size 0x10000.
  EXPECT_NE(readFile(root.file("proc-mtd")).find("mtd6: 00020000 00010000 \"KB\"\n"), std::string::npos);
  EXPECT_EQ(sh(SIM + "/mkplatform.sh --uboot v3 " + root.path).status, 2);
  EXPECT_EQ(sh(SIM + "/mkplatform.sh --kernel-size 1000 " + root.path).status, 2) << "not whole erase blocks";
}

}  // namespace
