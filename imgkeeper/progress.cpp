// Progress arithmetic.
#include "progress.h"

// Places one image's percent within the whole update, using shares worked out beforehand from the
// image lengths: with 0.75 before it and a unit of 0.25, an image runs from 67 to 90.
uint8_t ota_progress_value(double downed_progress, double progress_unit, int code) {
  const double value = ((100.0 * downed_progress) + (code * progress_unit)) * 89.0 / 100.0 + 1.0;
  // The negated test also catches NaN, which fails every comparison and must not reach the cast.
  if (!(value >= 0.0)) {
    return 0;
  }
  return value >= 255.0 ? 255 : static_cast<uint8_t>(value);
}

void ota_progress_shares(ota_slot_t *slots, int count, const uint64_t *lengths, uint64_t total) {
  if (total == 0) {
    return;
  }
  uint64_t before = 0;
  for (int i = 0; i < count; ++i) {
    if (slots[i].state != OTA_SLOT_UPDATE) {
      continue;
    }
    slots[i].progress_unit = static_cast<double>(lengths[i]) / static_cast<double>(total);
    slots[i].downed_progress = static_cast<double>(before) / static_cast<double>(total);
    before += lengths[i];
  }
}
