// Which A/B slots an update writes and which boot script it then selects, free of the
// shell. An image of a system component (kernel, root file system, application) goes
// to the slot the running selection does not name: on V2 the other letter of its own
// component, on V1 the other whole-system script's letter. The selection to commit
// starts as the running one and names each slot once its image is written, so the
// slots the hub runs from are never written and never left selected stale.
// Partitions are found in the text of "/proc/mtd" by their exact name.
#pragma once

#include "bootcmd.h"
#include "image_kinds.h"

struct ota_selection_t {
  int generation;                      // UBOOT_V1 or UBOOT_V2; 0 when not valid
  char current[BOOTCMD_NAME_MAX + 1];  // the script "bootcmd" runs now
  char next[BOOTCMD_NAME_MAX + 1];     // the script the commit selects
};

// From the output of "fw_printenv bootcmd" (V2: a one-letter script counts as that
// letter for every component). 0, or -1 with an invalid (empty) selection.
int ota_selection_v2(ota_selection_t *sel, const char *env_output);
// From the V1 letter capture ("a" or "b" and a line end). 0 or -1 as above.
int ota_selection_v1(ota_selection_t *sel, const char *letter_output);
bool ota_selection_ok(const ota_selection_t *sel);

// The letter of the slot an image of kind is written to, or 0 (no A/B slots, or no
// valid selection).
char ota_selection_write_letter(const ota_selection_t *sel, const ota_image_kind_t *kind);
// The partition name for an image of kind ("KB"): true and out set (3 bytes), or
// false and out empty.
bool ota_selection_partition(const ota_selection_t *sel, const ota_image_kind_t *kind, char out[3]);
// An image of kind was written: the selection to commit names its slot (V1: the
// other script; an ENV image makes it the three-letter name of that letter).
void ota_selection_written(ota_selection_t *sel, const ota_image_kind_t *kind);

// Results of ota_mtd_find besides a partition number.
inline constexpr int OTA_MTD_NONE = -1;
inline constexpr int OTA_MTD_SEVERAL = -2;
// The number N of the one line "mtdN: size erasesize "name"" of proc_mtd whose name
// is exactly name; OTA_MTD_NONE or OTA_MTD_SEVERAL otherwise (null text: none).
int ota_mtd_find(const char *proc_mtd, const char *name);
