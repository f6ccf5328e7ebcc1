// The kinds of image an update package carries, as one table: the name a slot of the
// partition table gives it, the head name tried first (a compressed form), the status
// byte of the device's record that follows it, and for the three system components
// the letter position in a V2 boot script name and the tag of their partitions
// ("K" + slot letter gives "KA" or "KB"). Every name-to-fact mapping of the update
// goes through this table.
#pragma once

#include <cstddef>

inline constexpr size_t OTA_NO_STATUS = static_cast<size_t>(-1);

struct ota_image_kind_t {
  const char *name;      // slot name: "KERNEL", "ROOTFS", "APP", "NCP", "MCU", "ENV", "UBOOT"
  const char *zip_name;  // head name tried first, or null
  size_t status_offset;  // offset of its status byte in ota_priv_t, or OTA_NO_STATUS
  int boot_pos;          // letter position in a V2 script name, or -1
  char part_tag;         // partition tag of a system component, or 0
};

// The kind whose name or zip name is name; null for none (or a null name).
const ota_image_kind_t *ota_image_kind(const char *name);

// True for the kernel, root file system and application (they have A/B slots).
inline bool ota_image_is_system(const ota_image_kind_t *kind) { return kind != nullptr && kind->part_tag != 0; }

// A bit of its own for each kind, for sets of kinds.
unsigned ota_image_kind_bit(const ota_image_kind_t *kind);

// The kinds with A/B slots, in partition table order.
inline constexpr int OTA_SYSTEM_KINDS = 3;
const ota_image_kind_t *ota_system_kind(int index);
