// Link frames as the MCU and the hub both build them, for tests and benchmarks
// that play the MCU themselves: AA, control byte, [length, command, payload], CRC
// low byte first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hubtest {

using Bytes = std::vector<uint8_t>;

uint16_t crc16(const uint8_t *p, size_t n);
// Data frame from client cid with sequence number seq.
Bytes dataFrame(int cid, int seq, uint8_t cmd, const Bytes &payload);
// Control frame of the given kind (8 acknowledgement, 9 sync, 0xA probe).
Bytes controlFrame(int kind, int seq);

}  // namespace hubtest
