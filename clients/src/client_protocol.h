// Client protocol bytes shared by upcmd, upver and upflash.
//
// Messages to and from uplinkd are one packet each, at most 256 bytes, the
// first byte the message type; any type that is not one of the daemon's own
// is an MCU command code. Multi-byte integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace clientproto {

constexpr uint8_t kTypeAlive = 0x00;     // 00 query; 00 alive(0/1) status
constexpr uint8_t kTypeClientId = 0x01;  // 01 query; 01 id answer
constexpr uint8_t kTypeFirmware = 0x03;  // 03 request / status / progress
constexpr uint8_t kTypeLogControl = 0x05;

constexpr uint8_t kAliveYes = 1;

// Largest message the daemon takes in one receive.
constexpr size_t kMaxMessage = 256;

// Firmware update messages from the daemon, by length.
constexpr size_t kFirmwareStatusLen = 2;    // 03, status
constexpr size_t kFirmwareProgressLen = 9;  // 03, offset LE32, total LE32

}  // namespace clientproto
