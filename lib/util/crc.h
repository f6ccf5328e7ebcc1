// CRC engine: the parameterised (Width, Poly, Init, RefIn, RefOut, XorOut) model
// of the public CRC catalogues, for widths 8, 16 and 32.
//
// Two forms that give the same value for every parameter set and message:
// Crc_Fast spends one lookup per byte in a caller-owned 256-entry table made by
// Crc_Table_Get; Crc_Slow needs no table and shifts bit by bit. The link frames
// use CRC-16/XMODEM (kCrc16Xmodem): build its table once at start-up, then call
// Crc_Fast per frame.
//
// Pure functions over caller memory; safe from any thread. A width other than
// 8, 16 or 32 makes every call a no-op that returns 0 and writes nothing.
#pragma once

#include <cstdint>

struct CrcParam_t {
  uint32_t width;   // 8, 16 or 32
  uint32_t poly;    // generator without its top bit, normal (unreflected) form
  uint32_t init;    // register value before the first byte
  uint32_t xorOut;  // XORed into the register at the end
  uint32_t refIn;   // non-zero: each input byte is bit-reversed first
  uint32_t refOut;  // non-zero: the final register is reversed over the width
};

// Catalogue parameter sets the system and its tests use.
inline constexpr CrcParam_t kCrc16Xmodem{16, 0x1021, 0x0000, 0x0000, 0, 0};
inline constexpr CrcParam_t kCrc32{32, 0x04C11DB7, 0xFFFFFFFF, 0xFFFFFFFF, 1, 1};
inline constexpr CrcParam_t kCrc8{8, 0x07, 0x00, 0x00, 0, 0};

// Table storage for each width: 256 entries of the width's size. Crc_Table_Get and
// Crc_Fast take the table as an untyped pointer and read it by param.width.
using CrcTable8_t = uint8_t[256];
using CrcTable16_t = uint16_t[256];
using CrcTable32_t = uint32_t[256];

// Fills table (256 entries of the width's size) for param.width and param.poly;
// the other fields are not used. Writes nothing for an unsupported width.
void Crc_Table_Get(CrcParam_t param, void *table);

// CRC of len bytes at data (len <= 0: no bytes) with a table that Crc_Table_Get
// made for the same width and polynomial; the table is trusted to match.
// The result occupies the low width bits; 0 for an unsupported width.
uint32_t Crc_Fast(CrcParam_t param, const void *data, int32_t len, const void *table);

// The same value as Crc_Fast, computed bit by bit without a table.
uint32_t Crc_Slow(CrcParam_t param, const void *data, int32_t len);
