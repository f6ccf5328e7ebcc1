// The built-in versions, from the build's compile definitions (hub_builtin_versions).
#include "builtin.h"

const char OTA_SOC_VERSION[] = HUB_APP_VERSION;
const char OTA_ROOTFS_VERSION[] = HUB_ROOTFS_VERSION;
const char OTA_KERNEL_VERSION[] = HUB_KERNEL_VERSION;
const char OTA_MCU_VERSION[] = HUB_MCU_VERSION;
const char OTA_NCP_VERSION[] = HUB_NCP_VERSION;
