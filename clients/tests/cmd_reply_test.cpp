/*
 * Checks formatReply and matchReply on messages built in memory, so no socket or daemon is
 * involved. The reply helper feeds a message through formatReply and hands back the line for exact
 * comparison.
 */
#include "cmd_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The added zero byte is not counted in len; it ends the part printed as text. The result takes
// its length from the return value, so a wrong count fails too.
std::string reply(std::vector<uint8_t> message, int32_t hexCount) {
  size_t len = message.size();
  message.push_back(0);
  char line[kReplyLineSize];
  size_t lineLen = formatReply(line, message.data(), len, hexCount);
  return {line, lineLen};
}

struct ReplyCase {
  std::vector<uint8_t> message;
  int32_t hexCount;
  const char *line;
};

TEST(CmdReply, prints_hex_bytes_then_the_rest_as_text) {
  // A count of 0, a negative one or one beyond the message prints all bytes in hex. The colon
  // appears just when text is left: 20 00 78 with count 1 has empty text.
  const ReplyCase cases[] = {
      {{0x20, 0x80, 0x05}, 0, "20 80 05 \r\n"}, {{0x07, 0x4F, 0x4B}, 1, "07 : OK\r\n"},
      {{0x20, 0x00, 'x'}, 1, "20 \r\n"},        {{0x20, 0x80}, 2, "20 80 \r\n"},
      {{0x20, 0x80}, 5, "20 80 \r\n"},          {{0x20, 0x80}, -3, "20 80 \r\n"},
      {{0x21, 0x00, 0x41}, 0, "21 00 41 \r\n"}, {{0x21, 'a', 'b', 'c'}, 2, "21 61 : bc\r\n"},
  };
  for (const ReplyCase &c : cases) {
    EXPECT_EQ(reply(c.message, c.hexCount), c.line) << "-O " << c.hexCount;
  }
}

TEST(CmdReply, longest_message_fits_the_line) {
  std::vector<uint8_t> message(257, 'z');
  message[0] = 0x30;
  std::string line = reply(message, 1);
  EXPECT_EQ(line, "30 : " + std::string(256, 'z') + "\r\n");
  line = reply(message, 0);
  // In hex each byte takes two digits and a blank, then CR LF: 257 * 3 + 2 = 773 characters.
  EXPECT_EQ(line.size(), 257 * 3 + 2);
}

TEST(CmdReply, matches_only_replies_that_start_with_all_expected_bytes) {
  const uint8_t expected[] = {0x20, 0x80};
  const uint8_t whole[] = {0x20, 0x80, 0x05};
  const uint8_t exact[] = {0x20, 0x80};
  const uint8_t prefix[] = {0x20};
  const uint8_t other[] = {0x20, 0x81, 0x05};
  EXPECT_TRUE(matchReply(whole, sizeof(whole), expected, sizeof(expected)));
  EXPECT_TRUE(matchReply(exact, sizeof(exact), expected, sizeof(expected)));
  EXPECT_FALSE(matchReply(prefix, sizeof(prefix), expected, sizeof(expected)));
  EXPECT_FALSE(matchReply(other, sizeof(other), expected, sizeof(expected)));
}

}  // namespace
