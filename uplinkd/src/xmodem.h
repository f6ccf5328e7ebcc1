// XMODEM-CRC blocks as the MCU's bootloader takes them: SOH, block number, its
// complement, 128 data bytes (the image's last block padded with 0xFF) and the
// CRC-16/XMODEM of the data, high byte first. Pure: no daemon state.
#pragma once

#include <cstdint>

inline constexpr int kXmodemData = 128;
inline constexpr int kXmodemBlock = 133;  // SOH, number, complement, data, CRC high, low
inline constexpr uint8_t kSoh = 0x01;
inline constexpr uint8_t kEot = 0x04;
inline constexpr uint8_t kAck = 0x06;
inline constexpr uint8_t kNak = 0x15;
inline constexpr uint8_t kCan = 0x18;
inline constexpr uint8_t kCrcRequest = 'C';

uint16_t getXmodemCrc(const uint8_t *start, const uint8_t *end);
// Builds the block of image bytes from offset into out[kXmodemBlock]; returns how
// many image bytes it carries (the rest is padding).
int buildXmodemBlock(uint8_t *out, uint8_t blockNo, const uint8_t *image, int32_t imageLen, int32_t offset);
