// The versions this build of the hub's programs has built in. They are build
// settings (cmake/versions.cmake): the versions object linked decides whether a
// program is today's release or the next one's, the rest of the code is the same.
#pragma once

extern const char OTA_SOC_VERSION[];     // this program's version, the APP image's
extern const char OTA_ROOTFS_VERSION[];  // the root file system it ships in
extern const char OTA_KERNEL_VERSION[];  // the kernel it ships with
extern const char OTA_MCU_VERSION[];     // MCU firmware it expects
extern const char OTA_NCP_VERSION[];     // NCP firmware it expects
