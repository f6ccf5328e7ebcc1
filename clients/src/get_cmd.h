// Command-line text to message bytes, for upcmd's command and expected reply.
//
// The text is a run of hexadecimal numbers (strtol base 16: leading white
// space, optional sign and 0x prefix), each stored as its low 8 bits,
// optionally followed by plain text that is appended byte for byte from where
// the numbers stopped. "20 80" gives 20 80, "07 hello" gives 07 and " hello",
// "face" gives CE. Pure function, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>

// Size of upcmd's command and expected-reply buffers.
constexpr size_t kCmdBufferSize = 260;

// Converts text into buffer (capacity bytes). count limits how many leading
// numbers are converted; 0 (or a negative count, which is never reached)
// converts all that can be. Returns 0 with *length set, or -1 when the bytes
// do not fit capacity (nothing beyond capacity is written; *length is then 0).
int getCmd(const char *text, int32_t count, uint8_t *buffer, size_t capacity, int32_t *length);
