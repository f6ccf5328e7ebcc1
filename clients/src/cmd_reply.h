// upcmd's reply handling: which daemon message is the awaited reply, and the
// text line that shows it. Pure functions, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>

// Longest line formatReply writes: every byte of a 257-byte message as
// "%02X ", the ": " separator, the text part, "\r\n" and the terminator.
constexpr size_t kReplyLineSize = 257 * 3 + 2 + 257 + 3;

// True when message (len bytes) is at least as long as the expected bytes and
// begins with them.
bool matchReply(const uint8_t *message, size_t len, const uint8_t *expected, size_t expectedLen);

// Writes the reply line into line (kReplyLineSize bytes) and returns its
// length. message must have a 0 byte at message[len]. hexCount is the -O
// count: that many leading bytes in "%02X ", the whole reply when 0; then,
// when the byte behind them is not 0, ": " and the bytes up to the next 0 as
// text; then "\r\n".
size_t formatReply(char *line, const uint8_t *message, size_t len, int32_t hexCount);
