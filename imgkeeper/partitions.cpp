// Partition tables, generation probe, selection, commit and reboot.
#include "partitions.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bootcmd.h"
#include "coproc_update.h"
#include "image_kinds.h"
#include "morbex_log.h"
#include "slot_select.h"

namespace {

constexpr int kProcMtdMax = 4096;

ota_image_entry_t g_table[OTA_SLOT_COUNT];
// Built on the task thread with the table; from the start of the download on, only
// the download thread changes it (ota_image_done) and reads it (commit).
ota_selection_t g_sel;

void set_entry(ota_image_entry_t *e, const char *path, const char *name, const char *version) {
  std::snprintf(e->path, sizeof e->path, "%s", path);
  std::snprintf(e->name, sizeof e->name, "%s", name);
  std::snprintf(e->version, sizeof e->version, "%s", version);
}

// The device of the slot an image of kind goes to; empty when the selection names
// no slot or "/proc/mtd" has not exactly one partition of that name (the download
// then refuses to write it).
void slot_path(const ota_image_kind_t *kind, const char *proc_mtd, char *path, size_t size) {
  path[0] = '\0';
  char part[3];
  if (!ota_selection_partition(&g_sel, kind, part)) {
    return;
  }
  const int number = ota_mtd_find(proc_mtd, part);
  if (number < 0) {
    morbex_print(1, "\n%s partition \"%s\": %s in /proc/mtd", kind->name, part,
                 number == OTA_MTD_SEVERAL ? "more than one" : "none");
    return;
  }
  std::snprintf(path, size, "/dev/mtd%d", number);
}

void fill_common(const char *const versions[5]) {
  char proc_mtd[kProcMtdMax];
  if (run_cmd_capture("cat /proc/mtd", proc_mtd, sizeof proc_mtd) != 0) {
    morbex_print(1, "\n/proc/mtd not read, no partition known");
    proc_mtd[0] = '\0';
  }
  for (int i = 0; i < OTA_SYSTEM_KINDS; ++i) {
    const ota_image_kind_t *kind = ota_system_kind(i);
    char path[32];
    slot_path(kind, proc_mtd, path, sizeof path);
    set_entry(&g_table[i], path, kind->name, versions[i]);
  }
  set_entry(&g_table[3], "/tmp/ncp.gbl", "NCP", versions[3]);
  set_entry(&g_table[4], "/tmp/QRPX305.bin", "MCU", versions[4]);
}

void fill_v1() {
  char out[128];
  run_cmd_capture("fw_printenv bootcmd | grep -E -o \"bootcmd_[a-b]\" | cut -d _ -f 2", out, sizeof out);
  morbex_print(6, "\"%s\" !!!", out);
  // The capture must name exactly one current script: an empty or ambiguous
  // bootcmd leaves no target, so the update fails instead of guessing a slot.
  if (ota_selection_v1(&g_sel, out) != 0) {
    morbex_print(1, "\nbootcmd names no boot script, no boot target \"%s\"", out);
  }
  static constexpr const char *kVersions[5] = {"UNKNOW", "UNKNOW", "UNKNOW", OTA_NCP_VERSION, OTA_MCU_VERSION};
  fill_common(kVersions);
  set_entry(&g_table[5], "/dev/mtd1", "ENV", "NOTHING");
  set_entry(&g_table[6], "/dev/mtd2", "ENV", "NOTHING");
  set_entry(&g_table[7], "/dev/mtd4", "UBOOT", "NOTHING");
}

void fill_v2() {
  char out[256];
  run_cmd_capture("fw_printenv bootcmd", out, 255);
  if (ota_selection_v2(&g_sel, out) != 0) {
    morbex_print(1, "\nbootcmd names no boot script, no boot command \"%s\"", out);
  } else {
    char bare[BOOTCMD_NAME_MAX + 1];
    if (bootcmd_name_parse(std::strstr(out, "bootcmd_"), bare) == 1) {
      morbex_print(6, g_sel.current[BOOTCMD_KERNEL] == 'b' ? " in bootcmd_bbb" : " in bootcmd_aaa");
    }
  }
  morbex_print(6, "ubootV2_cmd \"%s\" ", g_sel.next);
  static constexpr const char *kVersions[5] = {OTA_KERNEL_VERSION, OTA_ROOTFS_VERSION, OTA_SOC_VERSION, OTA_NCP_VERSION,
                                               OTA_MCU_VERSION};
  fill_common(kVersions);
}

// Runs "<tool> bootcmd run <name>" for a checked name; 0 when the tool succeeded.
int set_bootcmd(const char *tool, const char *name, char *out, int size) {
  char command[BOOTCMD_SEL_LEN + 32];
  std::snprintf(command, sizeof command, "%s bootcmd run %s", tool, name);
  const int ret = run_cmd_capture(command, out, size);
  if (ret != 0) {
    morbex_print(1, "\n\"%s\" failed", command);
  }
  return ret;
}

}  // namespace

// The generations are told apart by the variable bootcmd_aaa: any output of fw_printenv means V2,
// none means V1. Error text goes to stderr, which the pipe does not capture. Each call runs the
// command again.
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
  std::memset(&g_sel, 0, sizeof g_sel);
  if (get_uboot_version() == UBOOT_V1) {
    fill_v1();
    *count = 8;
  } else {
    fill_v2();
    *count = 5;
  }
  *entries = g_table;
}

bool ota_selection_valid() { return ota_selection_ok(&g_sel); }

const ota_selection_t *ota_selection() { return &g_sel; }

int ota_image_done(const ota_progress_t *record) {
  const int generation = get_uboot_version();
  if (const int coproc = ota_coproc_image_done(record, generation); coproc != 0) {
    return coproc < 0 ? -1 : 0;
  }
  const ota_image_kind_t *kind = ota_image_kind(record->name);
  if (kind == nullptr || generation != g_sel.generation) {
    return 0;
  }
  ota_selection_written(&g_sel, kind);
  if (generation == UBOOT_V2 && ota_image_is_system(kind)) {
    morbex_print(6, g_sel.current[kind->boot_pos] == 'a' ? "a bootcmd_ \"%s\"" : "b bootcmd_ \"%s\"", g_sel.next);
  }
  return 0;
}

int commit_bootcmd() {
  char out[256];
  run_cmd_capture("fw_printenv bootcmd", out, 255);
  morbex_print(6, "fw_printenv bootcmd save \"%s\" !!!", out);
  const int generation = get_uboot_version();
  if (generation != g_sel.generation || !ota_selection_ok(&g_sel)) {
    morbex_print(1, "\nboot selection \"%s\" is no boot script, not switched", g_sel.next);
    return -1;
  }
  char current[BOOTCMD_NAME_MAX + 1];
  const char *from = std::strstr(out, "bootcmd_");
  if (from != nullptr) {
    if (bootcmd_name_parse(from, current) > 0) {
      char saved[256];
      if (set_bootcmd("fw_setenv2", current, saved, sizeof saved) != 0) {
        return -1;
      }
    } else {
      morbex_print(1, "\nbootcmd names no boot script, not saved");
    }
  }
  morbex_print(6, "bootcmd \"%s\" !!!", g_sel.next);
  char result[32];
  return set_bootcmd("fw_setenv", g_sel.next, result, sizeof result);
}

// The command may return before the hub goes down, so callers can go on running for a while after
// this.
void system_reboot() {
  char out[256];
  run_cmd_capture("reboot", out, 255);
}
