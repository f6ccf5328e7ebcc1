/*
 * Tests two ways to compute a CRC from the same parameter set: Crc_Fast, which needs a table built
 * beforehand by Crc_Table_Get, and Crc_Slow, which needs none. The public catalogue supplies
 * results that do not depend on this code; random messages and random parameters then show that
 * both forms agree elsewhere too. The remaining tests fix the edges: empty messages, widths that
 * are not supported, single table entries, and a frame that carries its own CRC.
 */
#include "util/crc.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

namespace {

struct CatalogueCase {
  const char *name;
  // The values in braces are, in order, width, poly, init, xorOut, refIn and refOut.
  CrcParam_t param;
  uint32_t check;  // CRC of "123456789"
};

// Check values of the public CRC catalogue.
constexpr std::array kCatalogue{
    CatalogueCase{"CRC-8/SMBUS", {8, 0x07, 0x00, 0x00, 0, 0}, 0xF4},
    CatalogueCase{"CRC-8/MAXIM-DOW", {8, 0x31, 0x00, 0x00, 1, 1}, 0xA1},
    CatalogueCase{"CRC-8/ROHC", {8, 0x07, 0xFF, 0x00, 1, 1}, 0xD0},
    CatalogueCase{"CRC-8/CDMA2000", {8, 0x9B, 0xFF, 0x00, 0, 0}, 0xDA},
    CatalogueCase{"CRC-16/XMODEM", {16, 0x1021, 0x0000, 0x0000, 0, 0}, 0x31C3},
    CatalogueCase{"CRC-16/ARC", {16, 0x8005, 0x0000, 0x0000, 1, 1}, 0xBB3D},
    CatalogueCase{"CRC-16/IBM-3740", {16, 0x1021, 0xFFFF, 0x0000, 0, 0}, 0x29B1},
    CatalogueCase{"CRC-16/KERMIT", {16, 0x1021, 0x0000, 0x0000, 1, 1}, 0x2189},
    CatalogueCase{"CRC-16/MODBUS", {16, 0x8005, 0xFFFF, 0x0000, 1, 1}, 0x4B37},
    CatalogueCase{"CRC-16/IBM-SDLC", {16, 0x1021, 0xFFFF, 0xFFFF, 1, 1}, 0x906E},
    CatalogueCase{"CRC-16/USB", {16, 0x8005, 0xFFFF, 0xFFFF, 1, 1}, 0xB4C8},
    CatalogueCase{"CRC-16/GENIBUS", {16, 0x1021, 0xFFFF, 0xFFFF, 0, 0}, 0xD64E},
    CatalogueCase{"CRC-32/ISO-HDLC", {32, 0x04C11DB7, 0xFFFFFFFF, 0xFFFFFFFF, 1, 1}, 0xCBF43926},
    CatalogueCase{"CRC-32/BZIP2", {32, 0x04C11DB7, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0}, 0xFC891918},
    CatalogueCase{"CRC-32/MPEG-2", {32, 0x04C11DB7, 0xFFFFFFFF, 0x00000000, 0, 0}, 0x0376E6E7},
    CatalogueCase{"CRC-32/CKSUM", {32, 0x04C11DB7, 0x00000000, 0xFFFFFFFF, 0, 0}, 0x765E7680},
    CatalogueCase{"CRC-32/ISCSI", {32, 0x1EDC6F41, 0xFFFFFFFF, 0xFFFFFFFF, 1, 1}, 0xE3069283},
    CatalogueCase{"CRC-32/JAMCRC", {32, 0x04C11DB7, 0xFFFFFFFF, 0x00000000, 1, 1}, 0x340BC6D9},
    CatalogueCase{"CRC-32/XFER", {32, 0x000000AF, 0x00000000, 0x00000000, 0, 0}, 0xBD0BE338},
};

// Table large enough for any width, pre-set to a sentinel so "not written" shows.
struct AnyTable {
  // The routines take the table as an untyped pointer and use entries as wide as the CRC. 256
  // entries of 4 bytes cover the widest case, and the alignment has to suit 32-bit entries.
  alignas(uint32_t) uint8_t bytes[256 * 4];
  AnyTable() { std::memset(bytes, 0xA5, sizeof bytes); }
};

// A table is valid only for the parameter set it was built from, so one is made anew in each call.
// The same p must go to both functions.
uint32_t fast(const CrcParam_t &p, const void *data, int32_t len) {
  AnyTable t;
  Crc_Table_Get(p, t.bytes);
  return Crc_Fast(p, data, len, t.bytes);
}

// The array also holds a terminator, so its size is 10; the callers pass 9 to leave that out.
constexpr char kCheck[] = "123456789";

TEST(Crc, catalogue_check_values_from_both_forms) {
  for (const auto &c : kCatalogue) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fast(c.param, kCheck, 9), c.check);
    EXPECT_EQ(Crc_Slow(c.param, kCheck, 9), c.check);
  }
}

TEST(Crc, named_sets_match_catalogue) {
  EXPECT_EQ(Crc_Slow(kCrc16Xmodem, kCheck, 9), 0x31C3u);
  EXPECT_EQ(Crc_Slow(kCrc32, kCheck, 9), 0xCBF43926u);
  EXPECT_EQ(Crc_Slow(kCrc8, kCheck, 9), 0xF4u);
}

TEST(Crc, forms_agree_on_random_messages_of_every_length) {
  // The fixed seed gives the same message in every run, so a failure can be repeated.
  std::mt19937 rng(20261221);
  std::vector<uint8_t> msg(300);
  for (auto &b : msg) {
    b = static_cast<uint8_t>(rng());
  }
  for (const auto &c : kCatalogue) {
    SCOPED_TRACE(c.name);
    // One table serves all 301 lengths of a set, which also shows that Crc_Fast does not depend on
    // anything left over from an earlier message.
    AnyTable t;
    Crc_Table_Get(c.param, t.bytes);
    for (int32_t len = 0; len <= static_cast<int32_t>(msg.size()); ++len) {
      ASSERT_EQ(Crc_Fast(c.param, msg.data(), len, t.bytes), Crc_Slow(c.param, msg.data(), len)) << "len " << len;
    }
  }
}

TEST(Crc, forms_agree_for_random_parameter_sets) {
  // Includes refIn != refOut and set bits above the width in poly, init, xorOut.
  std::mt19937 gen(4242);
  // The generator's result type may be wider than 32 bits, and passing that into the braces of
  // CrcParam_t would be a narrowing error. The cast in here avoids it.
  auto rng = [&gen] { return static_cast<uint32_t>(gen()); };
  std::vector<uint8_t> msg(64);
  for (uint32_t width : {8u, 16u, 32u}) {
    for (int n = 0; n < 200; ++n) {
      // Values in braces are evaluated from left to right, so each field gets the same random
      // number with every compiler. Arguments of a function call would not promise that.
      const CrcParam_t p{width, rng(), rng(), rng(), rng() & 1u, rng() & 1u};
      for (auto &b : msg) {
        b = static_cast<uint8_t>(rng());
      }
      const auto len = static_cast<int32_t>(rng() % (msg.size() + 1));
      const uint32_t f = fast(p, msg.data(), len);
      ASSERT_EQ(f, Crc_Slow(p, msg.data(), len)) << "width " << width << " poly " << p.poly;
      // The result must have no bits above the width. Width 32 is left out because shifting a
      // 32-bit value by 32 is undefined.
      if (width < 32) {
        ASSERT_EQ(f >> width, 0u);
      }
    }
  }
}

TEST(Crc, empty_message_is_init_reflected_xor_out) {
  struct Row {
    CrcParam_t p;
    uint32_t want;
  };
  // With no data only the init value, the output reflection and xorOut are left. 0x1234 mirrored
  // over 16 bits is 0x2C48, and XOR with 0x00FF gives 0x2CB7. Mirroring depends on the width: 0x01
  // becomes 0x80 in 8 bits, and 1 becomes 0x80000000 in 32.
  const Row rows[] = {
      {{16, 0x1021, 0x1234, 0x0000, 0, 0}, 0x1234},
      {{16, 0x1021, 0x1234, 0x00FF, 0, 1}, 0x2C48 ^ 0x00FF},
      {{32, 0x04C11DB7, 0xFFFFFFFF, 0xFFFFFFFF, 1, 1}, 0x00000000},
      {{32, 0x04C11DB7, 0x00000001, 0x00000000, 1, 1}, 0x80000000},
      {{8, 0x07, 0x01, 0x00, 0, 1}, 0x80},
      {{8, 0x07, 0x1FF, 0x100, 0, 0}, 0xFF},  // cut to 8 bits
  };
  for (const auto &r : rows) {
    EXPECT_EQ(fast(r.p, kCheck, 0), r.want);
    EXPECT_EQ(Crc_Slow(r.p, kCheck, 0), r.want);
    // A negative length counts as an empty message in both forms.
    EXPECT_EQ(Crc_Slow(r.p, kCheck, -5), r.want);
    EXPECT_EQ(fast(r.p, kCheck, -5), r.want);
  }
}

TEST(Crc, short_messages_agree) {
  const uint8_t msg[] = {0x00, 0xFF, 0x5A};
  for (const auto &c : kCatalogue) {
    for (int32_t len = 1; len <= 3; ++len) {
      EXPECT_EQ(fast(c.param, msg, len), Crc_Slow(c.param, msg, len)) << c.name << " len " << len;
    }
  }
}

TEST(Crc, xmodem_table_entries) {
  uint16_t t[256];
  Crc_Table_Get(kCrc16Xmodem, t);
  EXPECT_EQ(t[0], 0x0000);
  // Index 1 has a single set bit, which leaves the register in the last of the eight shifts. The
  // polynomial is therefore applied once and stands in the entry unchanged.
  EXPECT_EQ(t[1], 0x1021);
  EXPECT_EQ(t[255], 0x1EF0);
}

TEST(Crc, crc32_table_entries) {
  uint32_t t[256];
  Crc_Table_Get(kCrc32, t);
  // This set reflects its input and output, yet entry 1 is the plain polynomial. The table is kept
  // unreflected, so the reflection has to be applied to the data and the result when it is used.
  EXPECT_EQ(t[1], 0x04C11DB7u);
  EXPECT_EQ(t[128], 0x690CE0EEu);
}

TEST(Crc, unsupported_width_writes_nothing_and_returns_zero) {
  for (uint32_t width : {0u, 7u, 12u, 24u, 64u}) {
    const CrcParam_t p{width, 0x864CFB, 0xB704CE, 0, 0, 0};
    AnyTable t;
    Crc_Table_Get(p, t.bytes);
    for (uint8_t b : t.bytes) {
      ASSERT_EQ(b, 0xA5);
    }
    // The table still holds only the sentinel, so using it would hardly end in 0. The width must
    // be refused before any entry is read.
    EXPECT_EQ(Crc_Fast(p, kCheck, 9, t.bytes), 0u);
    EXPECT_EQ(Crc_Slow(p, kCheck, 9), 0u);
  }
}

TEST(Crc, link_frame_with_its_crc_appended_checks_to_zero) {
  // What a receiver relies on: CRC-16/XMODEM over message plus its big-endian CRC is 0.
  uint8_t frame[11];
  std::memcpy(frame, kCheck, 9);
  // The CRC 0x31C3 follows with its high byte first, so that it cancels the register as it is fed
  // in. This gives 0 because xorOut is 0 for this set; with another xorOut a fixed value that is
  // not zero would remain.
  frame[9] = 0x31;
  frame[10] = 0xC3;
  EXPECT_EQ(fast(kCrc16Xmodem, frame, 11), 0u);
  EXPECT_EQ(Crc_Slow(kCrc16Xmodem, frame, 11), 0u);
}

}  // namespace
