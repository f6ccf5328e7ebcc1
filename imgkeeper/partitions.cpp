// Partition tables, generation probe, selection, commit and reboot.
#include "partitions.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bootcmd.h"
#include "coproc_update.h"
#include "morbex_log.h"

namespace {

constexpr int kLineMax = 1024;

ota_image_entry_t g_table[OTA_SLOT_COUNT];
char g_v1_target[BOOTCMD_SEL_LEN];
char g_v2_command[BOOTCMD_SEL_LEN];
int g_table_generation = 0;

constexpr const char *kPartCmd[3] = {
    "cat /proc/mtd | grep -E \"KB\" |grep -E -o \"mtd[0-9]+\" |grep -E -o \"[0-9]+\"",
    "cat /proc/mtd | grep -E \"RB\" |grep -E -o \"mtd[0-9]+\" |grep -E -o \"[0-9]+\"",
    "cat /proc/mtd | grep -E \"AB\" |grep -E -o \"mtd[0-9]+\" |grep -E -o \"[0-9]+\"",
};

int part_number(const char *command) {
  char out[128];
  run_cmd_capture(command, out, sizeof out);
  return std::atoi(out);
}

void set_entry(ota_image_entry_t *e, const char *path, const char *name, const char *version) {
  std::snprintf(e->path, sizeof e->path, "%s", path);
  std::snprintf(e->name, sizeof e->name, "%s", name);
  std::snprintf(e->version, sizeof e->version, "%s", version);
}

void fill_common(const char *const versions[5]) {
  static constexpr const char *kNames[3] = {"KERNEL", "ROOTFS", "APP"};
  for (int i = 0; i < 3; ++i) {
    char path[32];
    std::snprintf(path, sizeof path, "/dev/mtd%d", part_number(kPartCmd[i]));
    set_entry(&g_table[i], path, kNames[i], versions[i]);
  }
  set_entry(&g_table[3], "/tmp/ncp.gbl", "NCP", versions[3]);
  set_entry(&g_table[4], "/tmp/QRPX305.bin", "MCU", versions[4]);
}

void fill_v1() {
  static constexpr const char *kVersions[5] = {"UNKNOW", "UNKNOW", "UNKNOW", OTA_NCP_VERSION, OTA_MCU_VERSION};
  fill_common(kVersions);
  set_entry(&g_table[5], "/dev/mtd1", "ENV", "NOTHING");
  set_entry(&g_table[6], "/dev/mtd2", "ENV", "NOTHING");
  set_entry(&g_table[7], "/dev/mtd4", "UBOOT", "NOTHING");

  char out[128];
  run_cmd_capture("fw_printenv bootcmd | grep -E -o \"bootcmd_[a-b]\" | cut -d _ -f 2", out, sizeof out);
  morbex_print(6, "\"%s\" !!!", out);
  // The capture must name exactly one current script: an empty or ambiguous
  // bootcmd leaves no target, so the update fails instead of guessing a slot.
  if (bootcmd_v1_target_from_letter(out, g_v1_target, sizeof g_v1_target) != 0) {
    morbex_print(1, "\nbootcmd names no boot script, no boot target \"%s\"", out);
  }
}

void fill_v2() {
  static constexpr const char *kVersions[5] = {OTA_KERNEL_VERSION, OTA_ROOTFS_VERSION, OTA_SOC_VERSION, OTA_NCP_VERSION,
                                               OTA_MCU_VERSION};
  fill_common(kVersions);
  char out[256];
  run_cmd_capture("fw_printenv bootcmd", out, 255);
  if (bootcmd_v2_from_env(out, g_v2_command, sizeof g_v2_command) != 0) {
    morbex_print(1, "\nbootcmd names no boot script, no boot command \"%s\"", out);
  } else {
    char bare[BOOTCMD_NAME_MAX + 1];
    if (bootcmd_name_parse(std::strstr(out, "bootcmd_"), bare) == 1) {
      morbex_print(6, g_v2_command[BOOTCMD_KERNEL] == 'b' ? " in bootcmd_bbb" : " in bootcmd_aaa");
    }
  }
  morbex_print(6, "ubootV2_cmd \"%s\" ", g_v2_command);
}

// Runs "<tool> bootcmd run <name>" for a checked name.
void set_bootcmd(const char *tool, const char *name, char *out, int size) {
  char command[BOOTCMD_SEL_LEN + 32];
  std::snprintf(command, sizeof command, "%s bootcmd run %s", tool, name);
  run_cmd_capture(command, out, size);
}

}  // namespace

int run_cmd_capture(const char *command, char *output, int size) {
  if (command == nullptr || output == nullptr || size <= 0) {
    std::printf("valid para error\r\n");
    return -1;
  }
  output[0] = '\0';
  FILE *pipe = popen(command, "r");
  if (pipe == nullptr) {
    std::fprintf(stderr, "execute command failed: %s", std::strerror(errno));
    return -1;
  }
  char line[kLineMax];
  size_t used = 0;
  int ret = 0;
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    if (used >= static_cast<size_t>(size - 1)) {
      std::printf("outpull size is over,error\r\n");
      ret = -1;
      break;
    }
    const size_t n = std::strlen(line);
    const size_t room = static_cast<size_t>(size - 1) - used;
    const size_t take = n < room ? n : room;
    std::memcpy(output + used, line, take);
    used += take;
    output[used] = '\0';
  }
  // Drain what is left so the command runs to its end before the pipe closes.
  while (ret != 0 && std::fgets(line, sizeof line, pipe) != nullptr) {}
  pclose(pipe);
  return ret;
}

int get_uboot_version() {
  char out[256];
  run_cmd_capture("fw_printenv bootcmd_aaa", out, 255);
  const int version = out[0] == '\0' ? UBOOT_V1 : UBOOT_V2;
  morbex_print(6, version == UBOOT_V1 ? "uboot V1" : "uboot V2");
  morbex_print(6, "get \"%s\"", out);
  return version;
}

void get_part_table(ota_image_entry_t **entries, int *count) {
  std::memset(g_table, 0, sizeof g_table);
  g_v1_target[0] = '\0';
  g_v2_command[0] = '\0';
  g_table_generation = get_uboot_version();
  if (g_table_generation == UBOOT_V1) {
    fill_v1();
    *count = 8;
  } else {
    fill_v2();
    *count = 5;
  }
  *entries = g_table;
}

bool ota_selection_valid() {
  if (g_table_generation == UBOOT_V1) {
    return bootcmd_name_valid(g_v1_target);
  }
  return bootcmd_name_valid(g_v2_command, 3);
}

const char *ota_v1_target() { return g_v1_target; }
const char *ota_v2_command() { return g_v2_command; }

void ota_image_done(const ota_progress_t *record) {
  const int generation = get_uboot_version();
  const char *name = record->name;
  if (ota_coproc_image_done(record, generation)) {
    return;
  }
  if (generation == UBOOT_V1) {
    if (std::strcmp(name, "ENV") == 0 && bootcmd_name_valid(g_v1_target)) {
      bootcmd_v1_after_env(g_v1_target, sizeof g_v1_target);
    }
    return;
  }
  if (!bootcmd_name_valid(g_v2_command, 3)) {
    return;
  }
  int pos = -1;
  if (std::strcmp(name, "KERNEL") == 0) {
    pos = BOOTCMD_KERNEL;
  } else if (std::strcmp(name, "ROOTFS") == 0) {
    pos = BOOTCMD_ROOTFS;
  } else if (std::strcmp(name, "APP") == 0) {
    pos = BOOTCMD_APP;
  }
  if (pos < 0) {
    return;
  }
  const char was = bootcmd_flip(g_v2_command, pos);
  morbex_print(6, was == 'a' ? "a bootcmd_ \"%s\"" : "b bootcmd_ \"%s\"", g_v2_command);
}

int commit_bootcmd() {
  char out[256];
  run_cmd_capture("fw_printenv bootcmd", out, 255);
  morbex_print(6, "fw_printenv bootcmd save \"%s\" !!!", out);
  char current[BOOTCMD_NAME_MAX + 1];
  const char *from = std::strstr(out, "bootcmd_");
  if (from != nullptr) {
    if (bootcmd_name_parse(from, current) > 0) {
      char saved[256];
      set_bootcmd("fw_setenv2", current, saved, sizeof saved);
    } else {
      morbex_print(1, "\nbootcmd names no boot script, not saved");
    }
  }
  const int generation = get_uboot_version();
  const char *target = generation == UBOOT_V1 ? g_v1_target : g_v2_command;
  const bool valid = generation == UBOOT_V1 ? bootcmd_name_valid(target) : bootcmd_name_valid(target, 3);
  if (!valid) {
    morbex_print(1, "\nboot selection \"%s\" is no boot script, not switched", target);
    return -1;
  }
  morbex_print(6, "bootcmd \"%s\" !!!", target);
  char result[32];
  set_bootcmd("fw_setenv", target, result, sizeof result);
  return 0;
}

void system_reboot() {
  char out[256];
  run_cmd_capture("reboot", out, 255);
}
