// Progress of the whole update from each image's percent.
#include <gtest/gtest.h>

#include <cstring>

#include "progress.h"

namespace {

// Checks the percent formula alone and then together with the shares computed from image lengths.
// The expected values are truncated, not rounded, and one image must start at the number where the
// one before it ended, so that the progress never steps back between them.
struct Row {
  double downed, unit;
  int code;
  int expected;
};

TEST(Progress, image_percent_maps_onto_1_to_90) {
  // Percent 50 of a single image gives 50 x 0.89 + 1 = 45.5, cut to 45. The last row gives (50 +
  // 0.5) x 0.89 + 1 = 45.945, also 45.
  const Row rows[] = {
      {0.0, 1.0, 0, 1},    {0.0, 1.0, 50, 45},    {0.0, 1.0, 100, 90},  // one image
      {0.0, 0.75, 0, 1},   {0.0, 0.75, 100, 67},                        // 3 MB of 4
      {0.75, 0.25, 0, 67}, {0.75, 0.25, 100, 90},                       // then 1 MB
      {0.5, 0.5, 1, 45},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.downed << " " << r.unit << " " << r.code);
    EXPECT_EQ(ota_progress_value(r.downed, r.unit, r.code), r.expected);
  }
}

TEST(Progress, shares_follow_the_slots_that_need_update) {
  ota_slot_t slots[OTA_SLOT_COUNT];
  std::memset(slots, 0, sizeof slots);
  slots[0].state = OTA_SLOT_UPDATE;
  slots[1].state = OTA_SLOT_IDLE;  // same version: no share
  slots[2].state = OTA_SLOT_UPDATE;
  const uint64_t mb = 1024 * 1024;
  // The 7 MB of the idle slot must not count. The total passed below is therefore 4 MB, the sum of
  // the two slots that need an update; a larger total would keep the last image from reaching 90.
  const uint64_t lengths[OTA_SLOT_COUNT] = {3 * mb, 7 * mb, 1 * mb};
  ota_progress_shares(slots, OTA_SLOT_COUNT, lengths, 4 * mb);
  EXPECT_DOUBLE_EQ(slots[0].progress_unit, 0.75);
  EXPECT_DOUBLE_EQ(slots[0].downed_progress, 0.0);
  EXPECT_DOUBLE_EQ(slots[2].progress_unit, 0.25);
  EXPECT_DOUBLE_EQ(slots[2].downed_progress, 0.75);
  EXPECT_EQ(slots[1].progress_unit, 0.0);
  // 3 MB then 1 MB: 1-67 and 67-90.
  EXPECT_EQ(ota_progress_value(slots[0].downed_progress, slots[0].progress_unit, 0), 1);
  EXPECT_EQ(ota_progress_value(slots[0].downed_progress, slots[0].progress_unit, 100), 67);
  EXPECT_EQ(ota_progress_value(slots[2].downed_progress, slots[2].progress_unit, 0), 67);
  EXPECT_EQ(ota_progress_value(slots[2].downed_progress, slots[2].progress_unit, 100), 90);
}

TEST(Progress, nothing_to_update_leaves_the_shares_alone) {
  ota_slot_t slots[2];
  std::memset(slots, 0, sizeof slots);
  const uint64_t lengths[2] = {0, 0};
  // A total of 0 ends the call before any division, so the unit keeps the 0 set by memset.
  ota_progress_shares(slots, 2, lengths, 0);
  EXPECT_EQ(slots[0].progress_unit, 0.0);
}

}  // namespace
