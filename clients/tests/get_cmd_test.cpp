/*
 * Checks how getCmd turns command text into bytes: leading hex numbers become one byte each, and
 * whatever follows is copied as text. Beside the conversion table, the tests probe both ways of
 * overrunning the buffer, by numbers and by text, with a guard byte behind it.
 */
#include "get_cmd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct GetCmdCase {
  const char *text;
  int32_t count;
  std::vector<uint8_t> bytes;
};

std::vector<uint8_t> convert(const char *text, int32_t count) {
  uint8_t buffer[kCmdBufferSize];
  // Starts at a value no conversion yields, so a call that fails to set the length is noticed.
  int32_t length = -7;
  EXPECT_EQ(getCmd(text, count, buffer, sizeof(buffer), &length), 0) << text;
  return {buffer, buffer + length};
}

std::vector<uint8_t> textBytes(const std::string &text) { return {text.begin(), text.end()}; }

TEST(GetCmd, converts_hex_numbers_then_appends_the_rest_as_text) {
  // A count of 0 or less sets no limit; with 1, everything after the first number is text, its
  // blank included. A number keeps its low byte, so face gives CE. Numbers are first held to 32
  // signed bits: 123456789 becomes 7FFFFFFF, hence FF, and -80000001 becomes 80000000, hence 00.
  const GetCmdCase cases[] = {
      {"20 80", 0, {0x20, 0x80}},
      {"07 hello", 0, {0x07, ' ', 'h', 'e', 'l', 'l', 'o'}},
      {"05 01 02", 1, {0x05, ' ', '0', '1', ' ', '0', '2'}},
      {"face", 0, {0xCE}},
      {"01 02", 3, {0x01, 0x02}},
      {"0x1f 0X20", 0, {0x1F, 0x20}},
      {"  7f\t80", 0, {0x7F, 0x80}},
      {"-1", 0, {0xFF}},
      {"+10", 0, {0x10}},
      {"100", 0, {0x00}},
      {"ff", 0, {0xFF}},
      {"7fffff80", 0, {0x80}},
      {"123456789", 0, {0xFF}},
      {"-80000001", 0, {0x00}},
      {"fffffffffffffffffffff", 0, {0xFF}},
      {"20 80 ", 0, {0x20, 0x80, ' '}},
      {"hello", 0, textBytes("hello")},
      {"20 80", -1, {0x20, 0x80}},
      {"", 0, {}},
  };
  for (const GetCmdCase &c : cases) {
    EXPECT_EQ(convert(c.text, c.count), c.bytes) << "text \"" << c.text << "\" count " << c.count;
  }
}

TEST(GetCmd, fills_the_buffer_exactly_to_its_size) {
  std::string text;
  for (size_t i = 0; i < kCmdBufferSize; ++i) {
    text += "5a ";
  }
  // The last blank would count as trailing text and need one byte more than the buffer has.
  text.pop_back();
  std::vector<uint8_t> bytes = convert(text.c_str(), 0);
  EXPECT_EQ(bytes, std::vector<uint8_t>(kCmdBufferSize, 0x5A));
}

TEST(GetCmd, refuses_numbers_beyond_the_buffer_without_writing_past_it) {
  std::string text;
  for (size_t i = 0; i < kCmdBufferSize + 1; ++i) {
    text += "5a ";
  }
  uint8_t buffer[kCmdBufferSize + 1];
  buffer[kCmdBufferSize] = 0xA5;
  int32_t length = -7;
  EXPECT_EQ(getCmd(text.c_str(), 0, buffer, kCmdBufferSize, &length), -1);
  // A refusal reports length 0 although earlier numbers had already been converted.
  EXPECT_EQ(length, 0);
  EXPECT_EQ(buffer[kCmdBufferSize], 0xA5);
}

TEST(GetCmd, refuses_text_beyond_the_buffer_without_writing_past_it) {
  std::string text = "01 02" + std::string(kCmdBufferSize - 1, 'x');
  uint8_t buffer[kCmdBufferSize + 1];
  buffer[kCmdBufferSize] = 0xA5;
  int32_t length = -7;
  // Two bytes and a rest of 259 characters: one over.
  EXPECT_EQ(getCmd(text.c_str(), 0, buffer, kCmdBufferSize, &length), -1);
  EXPECT_EQ(buffer[kCmdBufferSize], 0xA5);
  // Now the two numbers and 258 characters make exactly 260 bytes, which still fits.
  text.pop_back();
  EXPECT_EQ(getCmd(text.c_str(), 0, buffer, kCmdBufferSize, &length), 0);
  EXPECT_EQ(length, static_cast<int32_t>(kCmdBufferSize));
  EXPECT_EQ(buffer[kCmdBufferSize], 0xA5);
}

}  // namespace
