// Boot selection logic of the two U-Boot generations, free of the shell: the check of
// a boot script name taken from captured command output, and the letter arithmetic of
// the V1 target and the V2 command. A name reaches a command line only through
// bootcmd_name_parse, so captured output can never add words to "fw_setenv ...".
#pragma once

#include <cstddef>

// Longest script name: "bootcmd_" and three letters.
inline constexpr int BOOTCMD_NAME_MAX = 11;
inline constexpr int BOOTCMD_SEL_LEN = 256;  // the selection state's buffers

inline constexpr int UBOOT_V1 = 240;
inline constexpr int UBOOT_V2 = 15;

// Reads the script name at the start of text: "bootcmd_" followed by one or three
// letters 'a'/'b' and then the end of text or a line end ('\n', '\r'), optionally
// after spaces. On success writes the bare name (NUL-terminated) to out (at least
// BOOTCMD_NAME_MAX + 1 bytes) and returns its letter count, 1 or 3; -1 otherwise
// (out is then empty). text may be null.
int bootcmd_name_parse(const char *text, char *out);

// True when name is exactly a valid script name with `letters` letters (1 or 3; 0
// accepts both).
bool bootcmd_name_valid(const char *name, int letters = 0);

// V2 command from the output of "fw_printenv bootcmd": the name from "bootcmd_" on;
// a one-letter name becomes "bootcmd_aaa" or "bootcmd_bbb". 0 and out set, or -1 and
// out empty when the output names no valid script (an empty bootcmd included).
int bootcmd_v2_from_env(const char *env_output, char *out, size_t size);

// V1 target from the output of the letter capture ("a" or "b" and a line end): the
// other script. 0 and out set, or -1 and out empty for anything but one letter.
int bootcmd_v1_target_from_letter(const char *letter_output, char *out, size_t size);

// Component letter positions of a V2 command.
inline constexpr int BOOTCMD_KERNEL = 8;
inline constexpr int BOOTCMD_ROOTFS = 9;
inline constexpr int BOOTCMD_APP = 10;

// Flips the letter at pos of a V2 command ('a' becomes 'b', anything else 'a');
// returns the letter it was.
char bootcmd_flip(char *command, int pos);

// V1 target after an ENV image: "bootcmd_aaa" when the target's byte 8 is 'a', else
// "bootcmd_bbb".
void bootcmd_v1_after_env(char *target, size_t size);
