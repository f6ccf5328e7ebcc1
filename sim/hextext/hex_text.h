// Hex text of the simulators: bytes shown in their event lines and read from their
// control lines ("raw A5 22 ...", "send B030 ..."), one copy for every simulator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace simhex {

// "A5 22 00": at most max bytes, then " ..." when there were more.
std::string hexOf(const uint8_t *p, size_t n, size_t max = SIZE_MAX);

// Pairs of hex digits, separated or not by spaces, tabs, ':', '-' or line ends.
// False for anything else or an odd digit count (out then holds what was read).
bool parseHex(const std::string &text, std::vector<uint8_t> *out);

}  // namespace simhex
