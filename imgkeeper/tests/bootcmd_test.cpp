// Boot script names from captured output, and the selection letters of both U-Boot
// generations.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bootcmd.h"

namespace {

// Checks the rules that turn U-Boot environment text into a boot script name and then into the
// next selection. The tests run tables of input and expected text: first the name parser and the
// stricter validity check, then the selection read from the environment for both generations, and
// last the changes made by finished images. Output buffers are filled beforehand, so a refused
// input must visibly leave an empty string. The row types are shared, and what a row's text stands
// for depends on the test.
struct NameRow {
  const char *text;
  int letters;       // -1: refused
  const char *name;  // bare name on success
};

TEST(BootcmdName, only_bootcmd_and_one_or_three_letters_pass) {
  // Trailing blanks and line ends are dropped and only the first line counts, so
  // "bootcmd_aab\nbootcmd_bbb" gives the first name. Two or four letters, a letter other than a
  // and b, and text before or after the name are refused.
  const NameRow rows[] = {
      {"bootcmd_a", 1, "bootcmd_a"},
      {"bootcmd_b\n", 1, "bootcmd_b"},
      {"bootcmd_aab\n", 3, "bootcmd_aab"},
      {"bootcmd_bba\r\n", 3, "bootcmd_bba"},
      {"bootcmd_bab  \n", 3, "bootcmd_bab"},
      {"", -1, ""},
      {"bootcmd_", -1, ""},
      {"bootcmd_\n", -1, ""},
      {"bootcmd_ab", -1, ""},
      {"bootcmd_abab", -1, ""},
      {"bootcmd_c", -1, ""},
      {"bootcmd_aac", -1, ""},
      {"bootcmd_A", -1, ""},
      {"bootcmd_a;reboot", -1, ""},
      {"bootcmd_aab; rm -rf /", -1, ""},
      {"bootcmd_a $(reboot)", -1, ""},
      {"bootcmd_aab\nbootcmd_bbb", 3, "bootcmd_aab"},
      {"Bootcmd_a", -1, ""},
      {"run bootcmd_a", -1, ""},
  };
  for (const NameRow &r : rows) {
    SCOPED_TRACE(r.text);
    char out[BOOTCMD_NAME_MAX + 1];
    // With no NUL left in the buffer, the comparison with "" holds only if a refusal writes the
    // terminator itself.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(bootcmd_name_parse(r.text, out), r.letters);
    EXPECT_STREQ(out, r.name);
  }
  char out[BOOTCMD_NAME_MAX + 1];
  EXPECT_EQ(bootcmd_name_parse(nullptr, out), -1);
}

// Unlike the parser, this check forgives no line end: "bootcmd_bab\n" parses but is not valid. The
// second argument demands that number of letters, which is why "bootcmd_a" fails with 3.
TEST(BootcmdName, valid_means_exactly_a_name) {
  EXPECT_TRUE(bootcmd_name_valid("bootcmd_a"));
  EXPECT_TRUE(bootcmd_name_valid("bootcmd_bab", 3));
  EXPECT_FALSE(bootcmd_name_valid("bootcmd_a", 3));
  EXPECT_FALSE(bootcmd_name_valid("bootcmd_bab\n"));
  EXPECT_FALSE(bootcmd_name_valid(""));
  EXPECT_FALSE(bootcmd_name_valid("run "));
}

struct EnvRow {
  const char *env;  // output of "fw_printenv bootcmd"
  int result;
  const char *command;
};

TEST(BootcmdV2, command_from_the_environment) {
  // A one-letter script is widened by repeating its letter, so "bootcmd_a" becomes "bootcmd_aaa".
  // A command after the name, as in "bootcmd_aab;reset", refuses the whole line instead of being
  // cut off.
  const EnvRow rows[] = {
      {"bootcmd=run bootcmd_aab\n", 0, "bootcmd_aab"},
      {"bootcmd=run bootcmd_bbb\n", 0, "bootcmd_bbb"},
      {"bootcmd=run bootcmd_a\n", 0, "bootcmd_aaa"},
      {"bootcmd=run bootcmd_b\n", 0, "bootcmd_bbb"},
      {"", -1, ""},
      {"bootcmd=\n", -1, ""},
      {"bootcmd=run \n", -1, ""},
      {"bootcmd=run bootcmd_aab;reset\n", -1, ""},
      {"bootcmd=run bootcmd_xyz\n", -1, ""},
      {"## Error: \"bootcmd\" not defined\n", -1, ""},
  };
  for (const EnvRow &r : rows) {
    SCOPED_TRACE(r.env);
    char out[BOOTCMD_SEL_LEN];
    // The old text must be gone after a refusal too, so that no earlier selection remains in the
    // buffer.
    std::strcpy(out, "sentinel");
    EXPECT_EQ(bootcmd_v2_from_env(r.env, out, sizeof out), r.result);
    EXPECT_STREQ(out, r.command);
  }
}

TEST(BootcmdV1, target_is_the_other_script) {
  // Here env holds just the letter, and the target is the opposite script: "b" gives "bootcmd_a".
  // Two lines or two letters are ambiguous and refused.
  const EnvRow rows[] = {
      {"b\n", 0, "bootcmd_a"}, {"a\n", 0, "bootcmd_b"}, {"a", 0, "bootcmd_b"}, {"", -1, ""},
      {"\n", -1, ""},          {"a\nb\n", -1, ""},      {"c\n", -1, ""},       {"ab\n", -1, ""},
  };
  for (const EnvRow &r : rows) {
    SCOPED_TRACE(r.env);
    char out[BOOTCMD_SEL_LEN];
    std::strcpy(out, "sentinel");
    EXPECT_EQ(bootcmd_v1_target_from_letter(r.env, out, sizeof out), r.result);
    EXPECT_STREQ(out, r.command);
  }
}

struct FlipRow {
  const char *start;
  bool kernel, rootfs, app;
  const char *after;
};

TEST(BootcmdV2, each_updated_component_flips_its_letter) {
  // The letters stand for kernel, rootfs and app in that order. Kernel and app turn "aaa" into
  // "bab", and the same pair turns "bab" back into "aaa"; with no image the name stays as it is.
  const FlipRow rows[] = {
      {"bootcmd_aaa", true, false, true, "bootcmd_bab"},   {"bootcmd_aaa", true, true, true, "bootcmd_bbb"},
      {"bootcmd_bab", true, false, true, "bootcmd_aaa"},   {"bootcmd_aab", false, true, false, "bootcmd_abb"},
      {"bootcmd_bbb", false, false, false, "bootcmd_bbb"},
  };
  for (const FlipRow &r : rows) {
    SCOPED_TRACE(r.start);
    char cmd[BOOTCMD_SEL_LEN];
    std::strcpy(cmd, r.start);
    if (r.kernel) bootcmd_flip(cmd, BOOTCMD_KERNEL);
    if (r.rootfs) bootcmd_flip(cmd, BOOTCMD_ROOTFS);
    if (r.app) bootcmd_flip(cmd, BOOTCMD_APP);
    EXPECT_STREQ(cmd, r.after);
  }
}

TEST(BootcmdV2, run_bootcmd_a_then_kernel_and_app_gives_bab) {
  char cmd[BOOTCMD_SEL_LEN];
  ASSERT_EQ(bootcmd_v2_from_env("bootcmd=run bootcmd_a\n", cmd, sizeof cmd), 0);
  // The flip returns the letter from before the change: 'a' comes back while the name now holds
  // 'b' in that place.
  EXPECT_EQ(bootcmd_flip(cmd, BOOTCMD_KERNEL), 'a');
  EXPECT_EQ(bootcmd_flip(cmd, BOOTCMD_APP), 'a');
  EXPECT_STREQ(cmd, "bootcmd_bab");
}

TEST(BootcmdV1, env_image_gives_a_three_letter_script) {
  // Here env is the selection before the call and command the one after it; result is not read.
  const EnvRow rows[] = {
      {"bootcmd_a", 0, "bootcmd_aaa"},
      {"bootcmd_b", 0, "bootcmd_bbb"},
  };
  for (const EnvRow &r : rows) {
    char target[BOOTCMD_SEL_LEN];
    std::strcpy(target, r.env);
    bootcmd_v1_after_env(target, sizeof target);
    EXPECT_STREQ(target, r.command);
    // The widened name must also pass the check for three letters.
    EXPECT_TRUE(bootcmd_name_valid(target, 3));
  }
}

}  // namespace
