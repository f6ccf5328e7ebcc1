// Which slots an update writes and what it selects, by the running selection and the
// images written; and the partition lookup in "/proc/mtd" texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image_kinds.h"
#include "slot_select.h"

namespace {

struct PlanRow {
  int generation;
  const char *env;                       // "fw_printenv bootcmd" (V2) or the letter capture (V1)
  std::vector<const char *> images;      // written, in table order
  std::vector<const char *> partitions;  // the partition each goes to ("" none)
  const char *selected;                  // the selection committed afterwards
};

TEST(SlotSelect, images_go_to_the_slots_not_running_and_are_then_selected) {
  const PlanRow rows[] = {
      // V2: each component to the other letter of its own.
      {UBOOT_V2, "bootcmd=run bootcmd_aaa\n", {"KERNEL", "ROOTFS", "APP"}, {"KB", "RB", "AB"}, "bootcmd_bbb"},
      {UBOOT_V2, "bootcmd=run bootcmd_bbb\n", {"KERNEL", "ROOTFS", "APP"}, {"KA", "RA", "AA"}, "bootcmd_aaa"},
      {UBOOT_V2, "bootcmd=run bootcmd_bbb\n", {"KERNEL", "APP_ZIP"}, {"KA", "AA"}, "bootcmd_aba"},
      {UBOOT_V2, "bootcmd=run bootcmd_aba\n", {"ROOTFS_ZIP"}, {"RA"}, "bootcmd_aaa"},
      {UBOOT_V2, "bootcmd=run bootcmd_bab\n", {"APP"}, {"AA"}, "bootcmd_baa"},
      {UBOOT_V2, "bootcmd=run bootcmd_a\n", {"KERNEL", "APP"}, {"KB", "AB"}, "bootcmd_bab"},
      {UBOOT_V2, "bootcmd=run bootcmd_b\n", {"ROOTFS"}, {"RA"}, "bootcmd_bab"},
      // Nothing of the system: the running selection stays.
      {UBOOT_V2, "bootcmd=run bootcmd_abb\n", {"MCU", "NCP"}, {"", ""}, "bootcmd_abb"},
      // V1: the whole system to the other script's slots.
      {UBOOT_V1, "a\n", {"KERNEL", "ROOTFS", "APP"}, {"KB", "RB", "AB"}, "bootcmd_b"},
      {UBOOT_V1, "b\n", {"KERNEL", "ROOTFS", "APP"}, {"KA", "RA", "AA"}, "bootcmd_a"},
      {UBOOT_V1, "b\n", {"MCU"}, {""}, "bootcmd_b"},
      {UBOOT_V1, "a\n", {"KERNEL", "ENV"}, {"KB", ""}, "bootcmd_bbb"},
  };
  for (const PlanRow &r : rows) {
    SCOPED_TRACE(std::string(r.env) + " gen " + std::to_string(r.generation));
    ota_selection_t sel;
    ASSERT_EQ(r.generation == UBOOT_V2 ? ota_selection_v2(&sel, r.env) : ota_selection_v1(&sel, r.env), 0);
    ASSERT_EQ(r.images.size(), r.partitions.size());
    // All partitions come from the running selection, before anything is written.
    for (size_t i = 0; i < r.images.size(); ++i) {
      char part[3] = "??";
      ota_selection_partition(&sel, ota_image_kind(r.images[i]), part);
      EXPECT_STREQ(part, r.partitions[i]) << r.images[i];
    }
    for (const char *image : r.images) ota_selection_written(&sel, ota_image_kind(image));
    EXPECT_STREQ(sel.next, r.selected);
    EXPECT_TRUE(ota_selection_ok(&sel));
  }
}

TEST(SlotSelect, no_valid_selection_names_no_partition) {
  for (const char *env : {"", "bootcmd=\n", "bootcmd=run bootcmd_x\n", "bootcmd=run bootcmd_aab; reboot\n"}) {
    SCOPED_TRACE(env);
    ota_selection_t sel;
    EXPECT_EQ(ota_selection_v2(&sel, env), -1);
    EXPECT_FALSE(ota_selection_ok(&sel));
    char part[3] = "??";
    EXPECT_FALSE(ota_selection_partition(&sel, ota_image_kind("KERNEL"), part));
    EXPECT_STREQ(part, "");
  }
  ota_selection_t sel;
  EXPECT_EQ(ota_selection_v1(&sel, "a\nb\n"), -1);
  EXPECT_FALSE(ota_selection_ok(&sel));
}

constexpr const char kProcMtd[] =
    "dev:    size   erasesize  name\n"
    "mtd0: 00010000 00010000 \"SPL\"\n"
    "mtd5: 00040000 00010000 \"KA\"\n"
    "mtd6: 00040000 00010000 \"KB\"\n"
    "mtd10: 00040000 00010000 \"AB\"\n";

struct MtdRow {
  const char *text;
  const char *name;
  int expected;
};

TEST(SlotSelect, a_partition_is_the_one_line_of_exactly_its_name) {
  const MtdRow rows[] = {
      {kProcMtd, "KB", 6},
      {kProcMtd, "KA", 5},
      {kProcMtd, "AB", 10},
      {kProcMtd, "RB", OTA_MTD_NONE},                                // missing
      {kProcMtd, "K", OTA_MTD_NONE},                                 // part of a name is no name
      {"mtd6: 00040000 00010000 \"KB_OLD\"\n", "KB", OTA_MTD_NONE},  // renamed
      {"mtd6: 00040000 00010000 \"KB\"\nmtd11: 00040000 00010000 \"KB\"\n", "KB", OTA_MTD_SEVERAL},
      {"", "KB", OTA_MTD_NONE},  // empty (a capture that returned nothing)
      {nullptr, "KB", OTA_MTD_NONE},
      {"mtd6: 00040000 00010000 \"KB\"", "KB", 6},  // no line end
      {"mtdx: 00040000 00010000 \"KB\"\n\"KB\"\n", "KB", OTA_MTD_NONE},
  };
  for (const MtdRow &r : rows) {
    SCOPED_TRACE(r.text != nullptr ? r.text : "(null)");
    EXPECT_EQ(ota_mtd_find(r.text, r.name), r.expected) << r.name;
  }
}

TEST(ImageKinds, names_and_zip_names_find_their_kind) {
  EXPECT_STREQ(ota_image_kind("APP_ZIP")->name, "APP");
  EXPECT_STREQ(ota_image_kind("ROOTFS_ZIP")->name, "ROOTFS");
  EXPECT_EQ(ota_image_kind("KERNEL")->part_tag, 'K');
  EXPECT_EQ(ota_image_kind("MCU")->boot_pos, -1);
  EXPECT_EQ(ota_image_kind("uImage"), nullptr);
  EXPECT_EQ(ota_image_kind(nullptr), nullptr);
  EXPECT_NE(ota_image_kind_bit(ota_image_kind("MCU")), ota_image_kind_bit(ota_image_kind("NCP")));
}

}  // namespace
