// The UART cutter: byte streams as they come off a line, read in pieces, and the
// packets a tap must make of them.
#include "uart_cut.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hex_text.h"

namespace {

using Packets = std::vector<std::string>;

// The context is the test's own Packets list; packets are kept as hex text so that a mismatch
// prints readably.
void collect(void *ctx, const uint8_t *p, size_t n) { static_cast<Packets *>(ctx)->push_back(simhex::hexOf(p, n)); }

// Each string in reads becomes one feed call, so where the strings are split is part of what a
// case tests.
struct Case {
  const char *what;
  std::vector<const char *> reads;  // hex, one read each
  Packets packets;
  bool flush;  // a pause on the line after the reads
};

std::vector<uint8_t> bytes(const char *hex) {
  std::vector<uint8_t> b;
  EXPECT_TRUE(simhex::parseHex(hex, &b)) << hex;
  return b;
}

// A data frame's third byte is its payload length, with 6 bytes around the payload: 01 makes 7
// bytes in the first case. In the cut-short case 05 promises 11 but only 5 arrive, so they come
// out at the flush.
const Case kCases[] = {
    {"a hello and a probe in one read",
     {"AA 00 01 00 01 DB 4B AA A0 5F 47"},
     {"AA 00 01 00 01 DB 4B", "AA A0 5F 47"},
     false},
    {"a frame one byte a read", {"AA", "81", "1C", "73"}, {"AA 81 1C 73"}, false},
    {"a bad CRC is still one frame", {"AA 81 1C 74 AA 90 0C 71"}, {"AA 81 1C 74", "AA 90 0C 71"}, false},
    {"noise before a frame is a packet of its own", {"00 11 22 AA 81 1C 73"}, {"00 11 22", "AA 81 1C 73"}, false},
    {"a control byte in bits 7-4 makes a 4-byte frame", {"AA 85 02 24 00 11"}, {"AA 85 02 24", "00 11"}, false},
    {"XMODEM answers alone", {"06 15 18 04"}, {"06", "15", "18", "04"}, false},
    {"the handshake ends at its line end",
     {"78 6D 6F 64 65 6D 0D 0A 43 43"},
     {"78 6D 6F 64 65 6D 0D 0A", "43 43"},
     false},
    {"a run ends with its read", {"43", "43"}, {"43", "43"}, false},
    {"a frame cut short waits, then goes out at a pause", {"AA 00 05 20 80"}, {"AA 00 05 20 80"}, true},
    {"nothing held, nothing flushed", {"AA 81 1C 73"}, {"AA 81 1C 73"}, true},
};

TEST(UartCut, cuts_streams_into_packets) {
  for (const Case &c : kCases) {
    // A new cutter for each case keeps bytes held by one from leaking into the next.
    capture::UartCutter cut;
    Packets got;
    for (const char *r : c.reads) {
      std::vector<uint8_t> b = bytes(r);
      capture::uartCutFeed(&cut, b.data(), b.size(), collect, &got);
    }
    // Cases without a flush must get all their packets from the feeds alone.
    if (c.flush) capture::uartCutFlush(&cut, collect, &got);
    EXPECT_EQ(got, c.packets) << c.what;
  }
}

// The filler is 0xAA, which starts a frame elsewhere, so the cutter must go by the block's length:
// 3 + 128 + 2 = 133. Splitting it at 100 checks that the count carries over between reads.
TEST(UartCut, xmodem_block_is_133_bytes_whatever_it_holds) {
  std::vector<uint8_t> block(133, 0xAA);
  block[0] = 0x01;
  block[1] = 0x01;
  block[2] = 0xFE;
  capture::UartCutter cut;
  Packets got;
  capture::uartCutFeed(&cut, block.data(), 100, collect, &got);
  EXPECT_TRUE(got.empty());
  capture::uartCutFeed(&cut, block.data() + 100, 33, collect, &got);
  // Stops the test here on a wrong count, before got[0] is read.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], simhex::hexOf(block.data(), block.size()));
}

// 255 is the most a one-byte length can hold, so the longest frame is 6 + 255 = 261 bytes.
TEST(UartCut, longest_data_frame_is_261_bytes) {
  std::vector<uint8_t> f(261, 0x55);
  f[0] = 0xAA;
  f[1] = 0x10;
  f[2] = 255;
  capture::UartCutter cut;
  Packets got;
  capture::uartCutFeed(&cut, f.data(), f.size(), collect, &got);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], simhex::hexOf(f.data(), f.size()));
}

}  // namespace
