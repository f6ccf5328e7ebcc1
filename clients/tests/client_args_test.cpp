/*
 * Pins argToInt32 with one table: leading blanks and a sign are accepted, digits count in base 10
 * up to the first other character, text without digits gives 0, and out-of-range values clamp.
 */
#include "client_args.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

TEST(ClientArgs, reads_base_10_held_to_32_bits) {
  const std::pair<const char *, int32_t> cases[] = {
      {"0", 0},
      {"3000000", 3000000},
      {"300", 300},
      {"-1", -1},
      {"  42", 42},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"0x10", 0},
      {"010", 10},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"99999999999999999999", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-2147483649", INT32_MIN},
  };
  for (auto [text, value] : cases) {
    EXPECT_EQ(argToInt32(text), value) << "\"" << text << "\"";
  }
}

}  // namespace
