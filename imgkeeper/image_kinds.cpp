// The table of image kinds.
#include "image_kinds.h"

#include <array>
#include <cstring>

#include "bootcmd.h"
#include "ota_device.h"

namespace {

constexpr std::array<ota_image_kind_t, 7> kKinds = {{
    {"KERNEL", nullptr, offsetof(ota_priv_t, soc_kernel_ota_status), BOOTCMD_KERNEL, 'K'},
    {"ROOTFS", "ROOTFS_ZIP", offsetof(ota_priv_t, soc_rfs_ota_status), BOOTCMD_ROOTFS, 'R'},
    {"APP", "APP_ZIP", offsetof(ota_priv_t, soc_app_ota_status), BOOTCMD_APP, 'A'},
    {"NCP", nullptr, offsetof(ota_priv_t, zigbee_ota_status), -1, 0},
    {"MCU", nullptr, offsetof(ota_priv_t, upflash_status), -1, 0},
    {"ENV", nullptr, OTA_NO_STATUS, -1, 0},
    {"UBOOT", nullptr, OTA_NO_STATUS, -1, 0},
}};

}  // namespace

const ota_image_kind_t *ota_image_kind(const char *name) {
  if (name == nullptr) {
    return nullptr;
  }
  for (const ota_image_kind_t &k : kKinds) {
    if (std::strcmp(name, k.name) == 0 || (k.zip_name != nullptr && std::strcmp(name, k.zip_name) == 0)) {
      return &k;
    }
  }
  return nullptr;
}

unsigned ota_image_kind_bit(const ota_image_kind_t *kind) {
  const auto index = kind - kKinds.data();
  return index >= 0 && index < static_cast<long>(kKinds.size()) ? 1u << index : 0u;
}

const ota_image_kind_t *ota_system_kind(int index) {
  return index >= 0 && index < OTA_SYSTEM_KINDS ? &kKinds[static_cast<size_t>(index)] : nullptr;
}
