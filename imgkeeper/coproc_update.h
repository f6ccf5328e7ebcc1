// Updates of the two co-processors through other programs: the thermostat MCU by
// running upflash against uplinkd (its version read with upver), the Zigbee NCP by a
// "callService" request to the Zigbee network service. At start-up the MCU is checked
// against the built-in version; ten seconds later the NCP version is asked for and a
// built-in image flashed when it differs.
#pragma once

#include "builtin.h"
#include "obj_model_decl.h"
#include "progress.h"

inline constexpr const char *OTA_MCU_BUILTIN = "/usr/back/QRPX305_encrypted.bin";
inline constexpr const char *OTA_MCU_IMAGE = "/tmp/QRPX305.bin";
inline constexpr const char *OTA_NCP_BUILTIN = "/usr/back/ncp_hw.gbl";
inline constexpr const char *OTA_NCP_IMAGE = "/tmp/ncp.gbl";

// Start-up check: runs on its own thread, returns at once (0). It never runs beside
// an update's MCU flash, and once an update has flashed the MCU it flashes nothing.
int check_mcu_firmware();

// Sends the NCP update request through the ack hook. 0 or -50000042.
int request_ncp_ota(const char *path, const char *version);

// Notify "getNcpVersion": sends the version request through the report hook.
int get_ncp_version_notify(device_node_t *device, void *record);
// Subscription "reportZigbeeVersion": another version than the built-in one has the
// built-in image flashed.
int substitute_zigbee_version(device_node_t *device, int event, void *record);

// The MCU and NCP branches of the completion action (download thread): 0 when record
// names neither; 1 when the action is done or under way; -1 when it failed (a V1
// MCU flash whose upflash did not exit 0, or a V2 flash thread that did not start).
// A V2 MCU flash runs on a thread of its own while the download goes on.
int ota_coproc_image_done(const ota_progress_t *record, int generation);

// Download thread: waits for a V2 MCU flash of this download, if one runs. 0 when
// none runs or it succeeded (upflash exit status 0), -1 when it failed.
int ota_mcu_flash_wait();
