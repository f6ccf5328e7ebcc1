// Flash partitions and the boot selection, by the platform's shell commands: the
// partition tables handed to the download, the U-Boot generation probe, the selection
// state that each finished image changes, its commit and the reboot. Script names
// from captured output are checked (bootcmd.h) before they reach a command line: an
// environment that names no valid script makes the selection invalid, and an update
// without a valid selection fails before anything is written.
#pragma once

#include "ota_http.h"
#include "progress.h"
#include "shell_cmd.h"
#include "slot_select.h"

// 240 (V1: no "bootcmd_aaa" in the environment) or 15 (V2).
int get_uboot_version();

// Fills the static table of the hub's generation (8 entries V1, 5 V2) and the
// selection state from the environment. Each system component's entry names the
// partition of the slot the running selection does not name; an entry whose
// partition is not exactly one line of "/proc/mtd" has an empty path.
void get_part_table(ota_image_entry_t **entries, int *count);

// True when the selection state names a valid script for the generation it was
// built for.
bool ota_selection_valid();
// The selection state, for tests and logs.
const ota_selection_t *ota_selection();

// Completion action of the image just written (by its name; MCU and NCP first).
// 0, or -1 when it failed (an MCU flash).
int ota_image_done(const ota_progress_t *record);

// Hands the current "bootcmd" to fw_setenv2 and writes the new selection with
// fw_setenv. 0, or -1 when the new selection is not a valid name (nothing run) or
// either tool failed (fw_setenv is not run after a failed fw_setenv2).
int commit_bootcmd();

void system_reboot();
