// The platform stand-ins as the update manager uses them: its own shell commands,
// run through the shell with the stand-ins first on PATH, over a laid-out platform.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "testsupport.h"
#include "util/crc.h"

namespace {

const std::string SIM = std::string(HUB_SOURCE_DIR) + "/sim/platform";

// The partition lookups and probes, exactly as the update manager runs them.
const char *const LOOKUP_KB = "cat /proc/mtd | grep -E \"KB\" |grep -E -o \"mtd[0-9]+\" |grep -E -o \"[0-9]+\"";
// Each lookup narrows in three steps: the line with the letters, the mtdN in it, then the digits.
// For KB, `mtd6: 00020000 00010000 "KB"` gives mtd6 and then 6.
const char *const LOOKUP_RB = "cat /proc/mtd | grep -E \"RB\" |grep -E -o \"mtd[0-9]+\" |grep -E -o \"[0-9]+\"";
const char *const LOOKUP_AB = "cat /proc/mtd | grep -E \"AB\" |grep -E -o \"mtd[0-9]+\" |grep -E -o \"[0-9]+\"";
const char *const PROBE = "fw_printenv bootcmd_aaa";
// Takes "bootcmd_a" out of "bootcmd=run bootcmd_a" and prints "a". A three-letter name would be
// cut to its first letter, so this suits V1 selections only.
const char *const V1_LETTER = "fw_printenv bootcmd | grep -E -o \"bootcmd_[a-b]\" | cut -d _ -f 2";

// Result of one command line; status is the exit code, or -1 when it could not be started, timed
// out or did not exit normally.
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
    // The parentheses make the redirection cover the whole pipeline; without them it would apply
    // to the last command only.
    auto p = hubtest::spawnProcess({"/bin/sh", "-c", "(" + cmd + ") 2>/dev/null"}, opt);
    if (!p || !hubtest::waitExit(*p, 30000)) {
      return {-1, ""};
    }
    std::string out = hubtest::outputOf(*p);
    // Searching from the start each time also reduces "\r\r\n" to "\n"; every pass removes one
    // character, so the loop ends.
    for (size_t at; (at = out.find("\r\n")) != std::string::npos;) {
      out.replace(at, 2, "\n");
    }
    return {WIFEXITED(p->status) ? WEXITSTATUS(p->status) : -1, out};
  }
  // Debian's own tools, without our front (PATH's /usr/bin ones).
  Shell real(const std::string &cmd) { return sh("/usr/bin/" + cmd); }
  // May be called again on the same root to lay the platform out afresh. With 64 KiB erase blocks
  // the sizes are 2, 4 and 1 blocks. A failed ASSERT_EQ returns from this helper only, not from
  // the calling test.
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
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(probe.out.rfind("bootcmd_aaa=", 0), 0u) << probe.out;
  EXPECT_EQ(sh("fw_printenv bootcmd").out, "bootcmd=run bootcmd_aaa\n");
  EXPECT_EQ(sh("fw_printenv bootcmd_bab | cut -d = -f 1").out, "bootcmd_bab\n");
  layout("--uboot v2 --bootcmd bootcmd_a");
  EXPECT_EQ(sh("fw_printenv bootcmd").out, "bootcmd=run bootcmd_a\n") << "an old-style selection on V2";
}

TEST_F(PlatformStandin, commit_and_reboot_are_recorded_in_order) {
  layout("--uboot v2");
  ASSERT_EQ(sh("fw_setenv2 bootcmd run bootcmd_aaa\n").status, 0);
  ASSERT_EQ(sh("fw_setenv bootcmd run bootcmd_bab").status, 0);
  ASSERT_EQ(sh("reboot").status, 0);
  EXPECT_EQ(readFile(root.file("platform.log")),
            "fw_setenv2 bootcmd run bootcmd_aaa\nfw_setenv bootcmd run bootcmd_bab\nreboot\n");
  EXPECT_EQ(readFile(root.file("reboot.log")), "reboot\n");
  EXPECT_EQ(sh("fw_printenv bootcmd").out, "bootcmd=run bootcmd_bab\n");
  // The two environments were given different selections, so each command is shown to have written
  // its own.
  EXPECT_EQ(real("fw_printenv -c " + root.file("fw_env2.config") + " bootcmd").out, "bootcmd=run bootcmd_aaa\n");
  // The other variables stay as they were.
  EXPECT_EQ(sh("fw_printenv baudrate").out, "baudrate=115200\n");
}

TEST_F(PlatformStandin, environment_tools_behave_like_the_real_ones) {
  layout("--uboot v1");
  Shell missing = sh("fw_printenv nothing_here");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(sh("fw_printenv bootcmd_a bootcmd_b | cut -d = -f 1").out, "bootcmd_a\nbootcmd_b\n");
  // The shell strips the quotes and passes two value arguments, which are stored joined by one
  // space.
  EXPECT_EQ(sh("fw_setenv newvar 'two words' x").status, 0);
  EXPECT_EQ(sh("fw_printenv newvar").out, "newvar=two words x\n");
  EXPECT_EQ(sh("fw_setenv newvar").status, 0) << "no value deletes";
  EXPECT_EQ(sh("fw_printenv newvar").status, 1);
  EXPECT_NE(sh("fw_setenv 'a=b' c").status, 0);
  // A name that is a prefix of another is not mistaken for it.
  EXPECT_EQ(sh("fw_printenv bootcmd").out, "bootcmd=run bootcmd_a\n");
}

// A redundant U-Boot environment copy: CRC-32 of the rest (little-endian), a flag
// byte (the higher is the newer copy), then "name=value" texts ending in two NULs.
struct EnvCopy {
  // Covers the bytes after the flag, not the flag itself.
  bool crc_holds;
  // 0 to 255 from the image, or -1 when its size is wrong.
  int flag;
  std::string text;  // the variables, one a line
};

EnvCopy readCopy(const std::string &bytes) {
  EnvCopy c{false, -1, ""};
  if (bytes.size() != 0x10000) {
    return c;
  }
  const auto *b = reinterpret_cast<const uint8_t *>(bytes.data());
  // Bytes 78 56 34 12 give 0x12345678. The top byte is cast before the shift because a value of
  // 0x80 or more would not fit a signed int.
  const uint32_t stored = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
  c.crc_holds = Crc_Slow(kCrc32, b + 5, static_cast<int32_t>(bytes.size() - 5)) == stored;
  c.flag = b[4];
  // An empty entry ends the list: "a=1", NUL, "b=2", NUL, NUL becomes two lines.
  for (size_t at = 5; at < bytes.size() && bytes[at] != '\0';) {
    const size_t end = bytes.find('\0', at);
    c.text += bytes.substr(at, end - at) + "\n";
    at = end + 1;
  }
  return c;
}

TEST_F(PlatformStandin, environment_is_a_u_boot_image_with_a_redundant_copy) {
  layout("--uboot v2");
  EnvCopy a = readCopy(readFile(root.file("mtd/mtd1")));
  EnvCopy b = readCopy(readFile(root.file("mtd/mtd2")));
  EXPECT_TRUE(a.crc_holds);
  EXPECT_TRUE(b.crc_holds);
  EXPECT_NE(a.text.find("bootcmd=run bootcmd_aaa\n"), std::string::npos) << a.text;
  // The real tools read it, and write the older copy as the newer one.
  const std::string cfg = " -c " + root.file("fw_env.config");
  EXPECT_EQ(real("fw_printenv" + cfg + " bootcmd").out, "bootcmd=run bootcmd_aaa\n");
  ASSERT_EQ(sh("fw_setenv bootcmd run bootcmd_bab").status, 0);
  EXPECT_EQ(real("fw_printenv" + cfg + " bootcmd").out, "bootcmd=run bootcmd_bab\n");
  a = readCopy(readFile(root.file("mtd/mtd1")));
  b = readCopy(readFile(root.file("mtd/mtd2")));
  // The flags decide which copy is newer, so the test does not depend on which partition was
  // written.
  const EnvCopy &newer = a.flag > b.flag ? a : b;
  const EnvCopy &older = a.flag > b.flag ? b : a;
  EXPECT_TRUE(newer.crc_holds);
  EXPECT_TRUE(older.crc_holds);
  EXPECT_NE(newer.text.find("bootcmd=run bootcmd_bab\n"), std::string::npos) << newer.text;
  EXPECT_NE(older.text.find("bootcmd=run bootcmd_aaa\n"), std::string::npos) << older.text;
  EXPECT_NE(newer.text.find("bootcmd_bab=setenv bootargs"), std::string::npos) << "the script itself stays";
  // Compares the texts, not the flags: a write to this environment would have changed one copy and
  // left the other.
  EXPECT_EQ(readCopy(readFile(root.file("env2/env"))).text, readCopy(readFile(root.file("env2/env.r"))).text)
      << "fw_setenv wrote only the first environment";
}

struct DamageRow {
  const char *what;
  bool newer, older;    // which copies get a byte altered
  const char *printed;  // fw_printenv bootcmd then
  int printStatus;      // 0, or not 0 (any failure)
  bool setWorks;        // fw_setenv succeeds
};

TEST_F(PlatformStandin, a_damaged_environment_is_handled_as_the_real_tools_do) {
  const DamageRow rows[] = {
      {"newer copy damaged: the older one holds", true, false, "bootcmd=run bootcmd_aaa\n", 0, true},
      {"older copy damaged: the newer one holds", false, true, "bootcmd=run bootcmd_bab\n", 0, true},
      {"both damaged: no environment", true, true, "", 1, false},
  };
  for (const DamageRow &row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh layout for each row removes the damage and the writes of the row before.
    layout("--uboot v2");
    ASSERT_EQ(sh("fw_setenv bootcmd run bootcmd_bab").status, 0);  // mtd2 is now the newer copy
    // The rows damage mtd2 as the newer copy, so they mean what they say only if this order holds.
    ASSERT_GT(readCopy(readFile(root.file("mtd/mtd2"))).flag, readCopy(readFile(root.file("mtd/mtd1"))).flag);
    for (const auto &[damaged, part] : {std::pair{row.newer, "mtd/mtd2"}, std::pair{row.older, "mtd/mtd1"}}) {
      if (damaged) {
        std::string bytes = readFile(root.file(part));
        // Byte 10 lies past the checksum and flag, in the variable text; flipping one bit there is
        // enough to break the CRC.
        bytes[10] ^= 0x20;
        ASSERT_TRUE(hubtest::writeFile(root.file(part), bytes));
        EXPECT_FALSE(readCopy(bytes).crc_holds);
      }
    }
    // Taken after the damage, so a refused fw_setenv must leave even the damaged bytes as they
    // are.
    const std::string before = readFile(root.file("mtd/mtd1")) + readFile(root.file("mtd/mtd2"));
    Shell printed = sh("fw_printenv bootcmd");
    EXPECT_EQ(printed.out, row.printed);
    // Compares only success against failure, not the exact code.
    EXPECT_EQ(printed.status != 0, row.printStatus != 0) << printed.status;
    EXPECT_EQ(sh("fw_setenv bootcmd run bootcmd_bbb").status == 0, row.setWorks);
    if (row.setWorks) {
      EXPECT_EQ(real("fw_printenv -c " + root.file("fw_env.config") + " bootcmd").out, "bootcmd=run bootcmd_bbb\n");
    } else {
      EXPECT_EQ(readFile(root.file("mtd/mtd1")) + readFile(root.file("mtd/mtd2")), before) << "nothing written";
      EXPECT_EQ(sh(PROBE).out, "") << "the generation probe sees nothing";
    }
  }
}

TEST_F(PlatformStandin, cat_answers_proc_mtd_only) {
  layout("--uboot v1");
  EXPECT_EQ(sh("cat /proc/mtd | head -1").out, "dev:    size   erasesize  name\n");
  EXPECT_EQ(sh("cat /proc/mtd").out, readFile(root.file("proc-mtd")));
  EXPECT_EQ(sh("echo hello | cat").out, "hello\n");
  EXPECT_EQ(sh("cat " + root.file("fw_env.config") + " | head -1").out, "# device offset size erase-size\n");
  // cat -n pads its number with spaces and adds a tab; tr turns each run into one space.
  EXPECT_EQ(sh("cat -n " + root.file("fw_env.config") + " | head -1 | tr -s ' \\t' ' '").out,
            " 1 # device offset size erase-size\n");
}

TEST_F(PlatformStandin, partitions_are_erased_files_of_their_sizes) {
  layout("--uboot v2");
  std::string kb = readFile(root.file("mtd/mtd6"));
  EXPECT_EQ(kb, std::string(128 * 1024, '\xff'));
  EXPECT_EQ(readFile(root.file("mtd/mtd8")).size(), 256u * 1024);
  EXPECT_EQ(readFile(root.file("mtd/mtd10")).size(), 64u * 1024);
  // Sizes are in hex: 00020000 is 128 KiB and 00010000 the 64 KiB erase size.
  EXPECT_NE(readFile(root.file("proc-mtd")).find("mtd6: 00020000 00010000 \"KB\"\n"), std::string::npos);
  EXPECT_EQ(sh(SIM + "/mkplatform.sh --uboot v3 " + root.path).status, 2);
  EXPECT_EQ(sh(SIM + "/mkplatform.sh --kernel-size 1000 " + root.path).status, 2) << "not whole erase blocks";
}

}  // namespace
