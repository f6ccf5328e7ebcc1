// upver's version reply and its text line. Pure functions, no I/O.
//
// The MCU answers the version request 20 80 with 20 80 b2 b3 b4 b5, shown as
// b5.b4, a suffix chosen by b3 ("a", "b", "rc", "."), then b2.
#pragma once

#include <cstddef>
#include <cstdint>

// The version request: MCU command 0x20 with the payload 0x80.
constexpr uint8_t kVersionRequest[] = {0x20, 0x80};
constexpr size_t kVersionReplyLen = 6;

// Room for "255.255rc255\r\n" and the terminator.
constexpr size_t kVersionLineSize = 32;

// True when message starts with the bytes of the version request.
bool isVersionReply(const uint8_t *message, size_t len);

// Writes "%d.%d%s%d\r\n" into line (kVersionLineSize bytes) and returns its
// length, or returns 0 and writes nothing when the message is not a whole
// version reply (not 20 80, or shorter than 6 bytes).
size_t formatVersion(char *line, const uint8_t *message, size_t len);

// The -t option in 50 ms waits for liveness: each started 50 ms counts, so
// (us + 49999) / 50000. A negative result means no limit.
int32_t versionWaits(int32_t us);
