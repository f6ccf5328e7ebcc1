/*
 * Checks the progress line, the status table and the update request as pure functions on byte
 * buffers. The expected bytes, texts and results are written out in full, so a change to the
 * protocol or to upflash's visible output fails here.
 */
#include "flash_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds a progress message: byte 0 is 03, bytes 1 to 4 the offset and 5 to 8 the total, low byte
// first. A total of 300 (0x12C) becomes 2C 01 00 00.
std::string progress(uint32_t offset, uint32_t total) {
  uint8_t message[9] = {0x03};
  for (int i = 0; i < 4; ++i) {
    message[1 + i] = static_cast<uint8_t>(offset >> (8 * i));
    message[5 + i] = static_cast<uint8_t>(total >> (8 * i));
  }
  char line[kProgressLineSize];
  size_t len = formatProgress(line, message);
  return {line, len};
}

TEST(FlashMessages, progress_line_in_percent_of_the_image) {
  // Percentages are rounded to two places: 128 of 300 is 42.666..., shown as 42.67. The large pair
  // uses all four bytes of both numbers, and a zero total reads as complete instead of dividing by
  // zero.
  const std::tuple<uint32_t, uint32_t, const char *> cases[] = {
      {0, 300, "0.00 % ...\r\n"},
      {128, 300, "42.67 % ...\r\n"},
      {256, 300, "85.33 % ...\r\n"},
      {300, 300, "100.00 % ...\r\n"},
      {0x01020304, 0x02040608, "50.00 % ...\r\n"},
      {0, 0, "100.00 % ...\r\n"},
  };
  for (auto [offset, total, line] : cases) {
    EXPECT_EQ(progress(offset, total), line) << offset << " of " << total;
  }
}

TEST(FlashMessages, progress_decodes_little_endian) {
  // Written by hand, so a byte-order mistake shared by the helper above and the decoder cannot
  // hide: 00 01 is 256 and 2C 01 is 300.
  const uint8_t message[9] = {0x03, 0x00, 0x01, 0x00, 0x00, 0x2C, 0x01, 0x00, 0x00};
  char line[kProgressLineSize];
  size_t len = formatProgress(line, message);
  EXPECT_EQ(std::string(line, len), "85.33 % ...\r\n");
}

struct StatusCase {
  uint8_t status;
  const char *line;
  bool setsResult;
  int32_t result;
  FlashNext next;
};

TEST(FlashMessages, status_lines_results_and_what_follows) {
  // A CountDown row sets a result although the update may go on: upflash keeps it while further
  // attempts run, and a later Done replaces it with 0.
  const StatusCase cases[] = {
      {0x00, "Start.\r", false, 0, FlashNext::Wait},
      {0x01, "Done.\r", true, 0, FlashNext::Finish},
      {0x10, "Same version.\r", true, -6, FlashNext::Finish},
      {0x11, "Cant open file.\r", true, -7, FlashNext::Finish},
      {0x12, "Abort.\r", true, -8, FlashNext::Finish},
      {0x20, "Hand Shake fail.\r", true, -1, FlashNext::CountDown},
      {0x21, "Xmodem Probe fail.\r", true, -2, FlashNext::CountDown},
      {0x22, "Xmodem 10 NACK.\r", true, -3, FlashNext::CountDown},
      {0x23, "Xmodem timeout.\r", true, -4, FlashNext::CountDown},
      {0x24, "Signature Fail.\r", true, -5, FlashNext::CountDown},
  };
  for (const StatusCase &c : cases) {
    const FlashStatus_t *row = findFlashStatus(c.status);
    ASSERT_NE(row, nullptr) << int(c.status);
    EXPECT_STREQ(row->line, c.line);
    EXPECT_EQ(row->setsResult, c.setsResult) << c.line;
    // A row that sets no result leaves upflash's current one alone, so its result field is not
    // compared.
    if (c.setsResult) {
      EXPECT_EQ(row->result, c.result) << c.line;
    }
    EXPECT_EQ(row->next, c.next) << c.line;
  }
  // These codes lie just outside the runs of known ones, plus the highest byte. Null makes upflash
  // ignore the message.
  for (uint8_t unknown : {0x02, 0x0F, 0x13, 0x1F, 0x25, 0xFF}) {
    EXPECT_EQ(findFlashStatus(unknown), nullptr) << int(unknown);
  }
}

TEST(FlashMessages, request_carries_low_bytes_and_the_terminated_path) {
  uint8_t request[kFlashRequestSize];
  // Version and retry are cut to their low byte: 300 is 0x12C and becomes 2C; below, -1 becomes
  // FF.
  size_t len = buildFlashRequest(request, 300, 3, "/tmp/a.bin");
  const std::vector<uint8_t> expected = {0x03, 0x2C, 0x03, '/', 't', 'm', 'p', '/', 'a', '.', 'b', 'i', 'n', 0x00};
  ASSERT_EQ(len, expected.size());
  EXPECT_EQ(std::vector<uint8_t>(request, request + len), expected);

  len = buildFlashRequest(request, 0, -1, "x");
  EXPECT_EQ(std::vector<uint8_t>(request, request + len), (std::vector<uint8_t>{0x03, 0x00, 0xFF, 'x', 0x00}));
}

TEST(FlashMessages, request_path_fills_the_buffer_at_most) {
  uint8_t request[kFlashRequestSize + 1];
  request[kFlashRequestSize] = 0xA5;
  // Three leading bytes, 252 of path and the terminator fill the 256-byte request. One more
  // character must give 0, and the guard byte behind the request must survive both calls.
  std::string path(252, 'p');
  EXPECT_EQ(buildFlashRequest(request, 1, 1, path.c_str()), kFlashRequestSize);
  EXPECT_EQ(request[kFlashRequestSize - 1], 0x00);
  path += 'p';
  EXPECT_EQ(buildFlashRequest(request, 1, 1, path.c_str()), 0u);
  EXPECT_EQ(request[kFlashRequestSize], 0xA5);
}

}  // namespace
