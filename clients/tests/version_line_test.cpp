/*
 * Tests the two helpers behind upver without any process or socket: formatVersion, which turns a
 * reply into the printed line, and versionWaits, which turns a time in microseconds into a number
 * of 50 ms waits.
 */
#include "version_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// "" stands for: not a version reply, nothing printed.
std::string version(const std::vector<uint8_t> &message) {
  // The buffer starts with other text, so a returned length that covers bytes formatVersion did
  // not write brings part of "sentinel" into the comparison.
  char line[kVersionLineSize] = "sentinel";
  size_t len = formatVersion(line, message.data(), message.size());
  return len == 0 ? std::string() : std::string(line, len);
}

struct VersionCase {
  std::vector<uint8_t> message;
  const char *line;
};

TEST(VersionLine, prints_major_minor_suffix_and_build) {
  // Suffix codes 0 to 3 print "a", "b", "rc" and ".". Any other code, here 4 and 0xFF, prints
  // nothing between minor and build, so 2, 1 and 9 become 2.19. Bytes after the sixth do not
  // matter.
  const VersionCase cases[] = {
      {{0x20, 0x80, 0x05, 0x03, 0x02, 0x01}, "1.2.5\r\n"},
      {{0x20, 0x80, 0x07, 0x02, 0x00, 0x03}, "3.0rc7\r\n"},
      {{0x20, 0x80, 0x00, 0x00, 0x04, 0x02}, "2.4a0\r\n"},
      {{0x20, 0x80, 0x43, 0x01, 0x00, 0x01}, "1.0b67\r\n"},
      {{0x20, 0x80, 0xFF, 0x03, 0xFF, 0xFF}, "255.255.255\r\n"},
      {{0x20, 0x80, 0x09, 0x04, 0x01, 0x02}, "2.19\r\n"},
      {{0x20, 0x80, 0x09, 0xFF, 0x01, 0x02}, "2.19\r\n"},
      {{0x20, 0x80, 0x05, 0x03, 0x02, 0x01, 0x77}, "1.2.5\r\n"},
  };
  for (const VersionCase &c : cases) {
    EXPECT_EQ(version(c.message), c.line) << c.line;
  }
}

TEST(VersionLine, ignores_short_and_other_replies) {
  const std::vector<uint8_t> cases[] = {
      {0x20, 0x80, 0x05, 0x03, 0x02},       {0x20, 0x80}, {0x20}, {0x20, 0x81, 0x05, 0x03, 0x02, 0x01},
      {0x21, 0x80, 0x05, 0x03, 0x02, 0x01}, {0x00, 0x01},
  };
  for (const std::vector<uint8_t> &message : cases) {
    EXPECT_EQ(version(message), "") << message.size() << " bytes";
  }
}

TEST(VersionLine, counts_each_started_50ms_as_one_wait) {
  // The figures fit (us + 49999) / 50000, cut towards zero: 50001 gives 100000 / 50000 = 2, and
  // -100000 gives -50001 / 50000 = -1. For INT32_MAX that sum no longer fits 32 bits, so the last
  // case needs a wider type.
  const std::pair<int32_t, int32_t> cases[] = {
      {0, 0},        {1, 1},  {49999, 1},  {50000, 1},    {50001, 2},
      {3000000, 60}, {-1, 0}, {-50001, 0}, {-100000, -1}, {INT32_MAX, 42950},
  };
  for (auto [us, waits] : cases) {
    EXPECT_EQ(versionWaits(us), waits) << "-t " << us;
  }
}

}  // namespace
