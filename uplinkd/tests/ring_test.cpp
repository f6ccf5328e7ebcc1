// Retransmission ring: free-running indices across the wrap, all-or-nothing blocks.
#include <gtest/gtest.h>

#include "ring.h"

namespace {

// Sixteen bytes divide 2 to the 32nd evenly, so a free-running index keeps its place in the store
// when it wraps.
struct RingTest : ::testing::Test {
  uint8_t store[16];
  Ring_t ring;
  void SetUp() override { ringInit(ring, store, sizeof store); }
};

TEST_F(RingTest, block_that_does_not_fit_moves_nothing) {
  uint8_t data[17] = {};
  EXPECT_EQ(ringPutBlock(ring, data, 17), 0u);
  EXPECT_EQ(ring.inSeg1 + ring.inSeg2, 0u);
  EXPECT_EQ(ringUsed(ring), 0u);
  // All 16 bytes are usable; no slot is kept empty to tell full from empty.
  EXPECT_EQ(ringPutBlock(ring, data, 16), 16u);
  EXPECT_EQ(ringPut(ring, 1), 0);
  uint8_t out[17];
  EXPECT_EQ(ringGetBlock(ring, out, 17), 0u);
  EXPECT_EQ(ringUsed(ring), 16u);
}

// Moving 12 bytes through first leaves both indices at offset 12, so the next 8 split into 4 at
// the end and 4 at the start.
TEST_F(RingTest, block_splits_at_wrap_and_reads_back_in_order) {
  uint8_t first[12] = {}, out[12];
  ringPutBlock(ring, first, 12);
  ringGetBlock(ring, out, 12);
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(ringPutBlock(ring, data, 8), 8u);
  EXPECT_EQ(ring.inSeg1, 4u);
  EXPECT_EQ(ring.inSeg2, 4u);
  uint8_t back[8] = {};
  EXPECT_EQ(ringGetBlock(ring, back, 8), 8u);
  EXPECT_EQ(ring.outSeg1, 4u);
  EXPECT_EQ(ring.outSeg2, 4u);
  EXPECT_EQ(0, memcmp(back, data, 8));
}

TEST_F(RingTest, indices_run_free_past_32_bits) {
  // Offset 14: the four bytes land at 14, 15, 0 and 1, and `in` wraps to 2. Unsigned subtraction
  // still gives 4 used.
  ring.in = ring.out = 0xFFFFFFFEu;
  const uint8_t data[4] = {9, 8, 7, 6};
  EXPECT_EQ(ringPutBlock(ring, data, 4), 4u);
  EXPECT_EQ(ringUsed(ring), 4u);
  EXPECT_EQ(ringFree(ring), 12u);
  uint8_t b = 0;
  EXPECT_EQ(ringGet(ring, &b), 1);
  EXPECT_EQ(b, 9);
  EXPECT_EQ(ringSkip(ring, 3), 3u);
  EXPECT_EQ(ringGet(ring, &b), 0);
}

}  // namespace
