// Flash partitions and the boot selection, by the platform's shell commands: the
// partition tables handed to the download, the U-Boot generation probe, the selection
// state that each finished image changes, its commit and the reboot. Script names
// from captured output are checked (bootcmd.h) before they reach a command line: an
// environment that names no valid script makes the selection invalid, and an update
// without a valid selection fails before anything is written.
#pragma once

#include "ota_http.h"
#include "progress.h"

// Runs command through the shell and collects its standard output into output
// (size bytes, NUL-terminated). 0, or -1 (null argument, start failure, or more
// output than fits; the command has run all the same).
int run_cmd_capture(const char *command, char *output, int size);

// 240 (V1: no "bootcmd_aaa" in the environment) or 15 (V2).
int get_uboot_version();

// Fills the static table of the hub's generation (8 entries V1, 5 V2) and the
// selection state from the environment.
void get_part_table(ota_image_entry_t **entries, int *count);

// True when the selection state names a valid script for the generation it was
// built for.
bool ota_selection_valid();

// Completion action of the image just written (by its name; MCU and NCP first).
void ota_image_done(const ota_progress_t *record);

// Hands the current "bootcmd" to fw_setenv2 and writes the new selection with
// fw_setenv. -1 without running fw_setenv when the new selection is not a valid name.
int commit_bootcmd();

void system_reboot();

// The selection state, for tests and logs.
const char *ota_v1_target();
const char *ota_v2_command();
