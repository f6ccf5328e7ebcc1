// Progress of an update: the slot of the download state with its share of the
// package, the progress record handed to the progress hook, the progress codes, and
// the arithmetic that maps an image's percent onto the whole update's 1 to 90.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ota_http.h"

// Progress codes: 0 to 100 percent, then these.
inline constexpr int OTA_PROGRESS_STARTED = 200;
inline constexpr int OTA_PROGRESS_DONE = 208;
inline constexpr int OTA_PROGRESS_FAILED = 255;

inline constexpr int OTA_SLOT_COUNT = 8;

// Slot states.
inline constexpr uint8_t OTA_SLOT_IDLE = 0;      // not in the package, same version, or done
inline constexpr uint8_t OTA_SLOT_SELECTED = 1;  // given by the partition table
inline constexpr uint8_t OTA_SLOT_UPDATE = 2;    // needs update

// One slot of the download state (680 bytes).
struct ota_slot_t {
  ota_image_entry_t entry;
  uint8_t state;
  double downed_progress;  // share of the package before this image
  double progress_unit;    // this image's share of the package
  unsigned char unused[680 - 408];
};
static_assert(offsetof(ota_slot_t, state) == 384, "slot state");
static_assert(offsetof(ota_slot_t, downed_progress) == 392, "slot downed_progress");
static_assert(offsetof(ota_slot_t, progress_unit) == 400, "slot progress_unit");
static_assert(sizeof(ota_slot_t) == 680, "slot size");

// Progress record (386 bytes) handed to the progress hook.
struct ota_progress_t {
  uint8_t progress;
  uint8_t status;
  char path[128];
  char name[128];
  char version[128];
};
static_assert(sizeof(ota_progress_t) == 386, "progress record");

// truncate(((100 x downed) + (code x unit)) x 89 / 100 + 1) for code 0 ... 100.
uint8_t ota_progress_value(double downed_progress, double progress_unit, int code);

// For slots in state OTA_SLOT_UPDATE with lengths[i] bytes: unit = length / total and
// downed = sum of the earlier ones / total. total 0 leaves the slots as they are.
void ota_progress_shares(ota_slot_t *slots, int count, const uint64_t *lengths, uint64_t total);
