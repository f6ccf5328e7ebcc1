/*
 * Exercises the tracked allocator, which keeps an MItem_t record with tag, rounded size and block
 * address for every live block, linked in allocation order. Tests look at that state through
 * MList_Get, MItem_Get and Malloc_TotalUsage as well as at the returned pointers. Failed requests
 * go to a handler, which the fixture sets to recordFailure() so that they can be read back from
 * failCalls. List, handler and failCalls are process-wide, which is why the fixture resets them
 * around each test.
 */
#include "util/alloc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The tag is kept as a bare pointer, so the tests compare its address and not its text.
struct FailCall {
  const void *tag;
  int32_t tagNum;
  uint32_t size;
};

// Global because the handler is given no context argument through which it could reach a variable
// of the running test.
std::vector<FailCall> failCalls;

void recordFailure(const void *tag, int32_t tagNum, uint32_t size) { failCalls.push_back({tag, tagNum, size}); }

// The record holds pointers, so its size depends on the target. Expected totals are built from
// kRecord to hold on 32-bit and 64-bit builds alike.
const uint32_t kRecord = static_cast<uint32_t>(sizeof(MItem_t));
const char kTag[] = "image";

// Each test starts and ends with an empty list and the recording handler.
class TrackedAlloc : public ::testing::Test {
 protected:
  void SetUp() override {
    // A block left over from elsewhere would shift every total and list walk that follows, so the
    // test is not run at all in that case.
    ASSERT_EQ(MList_Get(), nullptr);
    failCalls.clear();
    MFailHandler_Set(recordFailure);
  }
  void TearDown() override {
    // The head is read afresh in each round because FreeEx takes the record out of the list; a
    // next pointer saved beforehand is not needed. This also cleans up after a test that stopped
    // early at an ASSERT.
    while (MList_Get() != nullptr) {
      FreeEx(MList_Get()->block);
    }
    MFailHandler_Set(nullptr);
  }
};

std::vector<void *> walk() {
  std::vector<void *> blocks;
  for (const MItem_t *it = MList_Get(); it != nullptr; it = it->next) {
    blocks.push_back(it->block);
  }
  return blocks;
}

// On a 64-bit build this passes without checking anything.
TEST_F(TrackedAlloc, record_is_five_32_bit_fields_on_32_bit_target) {
  if (sizeof(void *) == 4) {
    EXPECT_EQ(kRecord, 20u);
  }
}

TEST_F(TrackedAlloc, total_usage_counts_rounded_sizes_and_records) {
  void *a = MallocEx(nullptr, 0, 1);
  void *b = MallocEx(nullptr, 0, 4);
  void *c = MallocEx(nullptr, 0, 5);
  ASSERT_TRUE(a && b && c);
  // Sizes are rounded up to a multiple of 4: 1 and 4 count as 4, and 5 counts as 8. With 20-byte
  // records that makes 24 + 24 + 28 = 76.
  EXPECT_EQ(Malloc_TotalUsage(), (4 + kRecord) + (4 + kRecord) + (8 + kRecord));  // 76 on the hub
  EXPECT_EQ(MItem_Get(a)->size, 4u);
  EXPECT_EQ(MItem_Get(c)->size, 8u);
  FreeEx(a);
  FreeEx(b);
  FreeEx(c);
  EXPECT_EQ(Malloc_TotalUsage(), 0u);
  EXPECT_EQ(MList_Get(), nullptr);
}

TEST_F(TrackedAlloc, records_keep_tags) {
  void *a = MallocEx(kTag, -7, 10);
  const MItem_t *it = MItem_Get(a);
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(it->tag, kTag);
  EXPECT_EQ(it->tagNum, -7);
  EXPECT_EQ(it->size, 12u);
  EXPECT_EQ(it->block, a);
  EXPECT_EQ(it->next, nullptr);
}

TEST_F(TrackedAlloc, calloc_zeroes_the_requested_bytes) {
  auto *p = static_cast<uint8_t *>(CallocEx(nullptr, 0, 5));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(MItem_Get(p)->size, 8u);
  // The tracked size is 8, but only the 5 requested bytes are checked, since zeroes are expected
  // for those alone.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(p[i], 0) << i;
  }
}

TEST_F(TrackedAlloc, memdup_copies_source) {
  const uint8_t src[] = {1, 2, 3, 4, 5, 6, 7};
  auto *p = static_cast<uint8_t *>(MemDupEx(kTag, 3, src, sizeof src));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(p, src, sizeof src), 0);
  EXPECT_EQ(MItem_Get(p)->tagNum, 3);
}

TEST_F(TrackedAlloc, list_walks_in_allocation_order_and_survives_unlinking) {
  void *a = MallocEx(nullptr, 1, 8);
  void *b = MallocEx(nullptr, 2, 8);
  void *c = MallocEx(nullptr, 3, 8);
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_EQ(walk(), (std::vector<void *>{a, b, c}));
  FreeEx(b);
  EXPECT_EQ(walk(), (std::vector<void *>{a, c}));
  EXPECT_EQ(MItem_Get(b), nullptr);
  FreeEx(a);  // the head
  EXPECT_EQ(walk(), (std::vector<void *>{c}));
  // Allocating after removals shows that the end of the list is still known: d has to be linked
  // behind c.
  void *d = MallocEx(nullptr, 4, 8);
  EXPECT_EQ(walk(), (std::vector<void *>{c, d}));
  FreeEx(d);  // the tail
  EXPECT_EQ(walk(), (std::vector<void *>{c}));
}

TEST_F(TrackedAlloc, free_of_untracked_or_null_changes_nothing) {
  void *a = MallocEx(nullptr, 0, 16);
  void *foreign = std::malloc(16);
  const uint32_t before = Malloc_TotalUsage();
  FreeEx(foreign);
  FreeEx(nullptr);
  EXPECT_EQ(Malloc_TotalUsage(), before);
  EXPECT_EQ(walk(), (std::vector<void *>{a}));
  EXPECT_TRUE(failCalls.empty());
  std::free(foreign);  // still ours to free: the layer did not touch it
}

TEST_F(TrackedAlloc, realloc_keeps_tags_place_and_contents) {
  void *a = MallocEx(kTag, 9, 4);
  void *b = MallocEx(nullptr, 0, 4);
  std::memcpy(a, "abc", 4);
  // Growing from 4 to 4001 bytes may well move the block. The record must then follow to the new
  // address yet keep its tags and its place ahead of b, with the size rounded to 4004.
  void *grown = ReallocEx(a, 4001);
  ASSERT_NE(grown, nullptr);
  EXPECT_STREQ(static_cast<char *>(grown), "abc");
  const MItem_t *it = MItem_Get(grown);
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(it->size, 4004u);
  EXPECT_EQ(it->tag, kTag);
  EXPECT_EQ(it->tagNum, 9);
  EXPECT_EQ(walk(), (std::vector<void *>{grown, b}));
}

TEST_F(TrackedAlloc, realloc_of_untracked_fails_through_handler) {
  int onStack = 0;
  // A stack address must be turned away by the record lookup, before the C library's realloc could
  // see it. The report has a null tag and number 0, as there is no record to take them from.
  EXPECT_EQ(ReallocEx(&onStack, 64), nullptr);
  EXPECT_EQ(ReallocEx(nullptr, 32), nullptr);  // not a request for a new block
  ASSERT_EQ(failCalls.size(), 2u);
  EXPECT_EQ(failCalls[0].tag, nullptr);
  EXPECT_EQ(failCalls[0].tagNum, 0);
  EXPECT_EQ(failCalls[0].size, 64u);
  EXPECT_EQ(failCalls[1].size, 32u);
  EXPECT_EQ(MList_Get(), nullptr);
}

TEST_F(TrackedAlloc, realloc_to_zero_is_refused_and_block_stays_tracked) {
  void *a = MallocEx(kTag, 5, 12);
  std::memset(a, 0x5A, 12);
  // The C library's realloc may release a block when asked for size 0. The refusal has to come
  // before that, or the record would go on pointing at freed memory.
  EXPECT_EQ(ReallocEx(a, 0), nullptr);
  ASSERT_EQ(failCalls.size(), 1u);
  EXPECT_EQ(failCalls[0].tag, kTag);
  EXPECT_EQ(failCalls[0].tagNum, 5);
  EXPECT_EQ(failCalls[0].size, 0u);
  ASSERT_NE(MItem_Get(a), nullptr);
  EXPECT_EQ(MItem_Get(a)->size, 12u);
  EXPECT_EQ(static_cast<uint8_t *>(a)[11], 0x5A);  // still readable: not released
}

TEST_F(TrackedAlloc, sizes_that_would_wrap_when_rounded_fail) {
  // These are exactly the sizes for which rounding up overflows 32 bits: 0xFFFFFFFD + 3 is 0 after
  // the wrap, so a huge request would turn into an empty block. 0xFFFFFFFC is already a multiple
  // of 4 and is not among them.
  for (uint32_t size : {0xFFFFFFFDu, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
    failCalls.clear();
    EXPECT_EQ(MallocEx(kTag, 2, size), nullptr);
    EXPECT_EQ(CallocEx(kTag, 2, size), nullptr);
    ASSERT_EQ(failCalls.size(), 2u);
    EXPECT_EQ(failCalls[0].tag, kTag);
    EXPECT_EQ(failCalls[0].tagNum, 2);
    EXPECT_EQ(failCalls[0].size, size);  // as asked, not rounded
  }
  EXPECT_EQ(Malloc_TotalUsage(), 0u);
  EXPECT_EQ(MList_Get(), nullptr);
}

TEST_F(TrackedAlloc, failed_realloc_keeps_old_block_and_size) {
  void *a = MallocEx(kTag, 1, 20);
  failCalls.clear();
  // The size is refused because of the rounding, so the record must not have been changed by then:
  // it still says 20.
  EXPECT_EQ(ReallocEx(a, 0xFFFFFFFFu), nullptr);
  ASSERT_EQ(failCalls.size(), 1u);
  EXPECT_EQ(failCalls[0].tag, kTag);
  EXPECT_EQ(failCalls[0].size, 0xFFFFFFFFu);
  EXPECT_EQ(MItem_Get(a)->size, 20u);
  EXPECT_EQ(Malloc_TotalUsage(), 20u + kRecord);
}

TEST_F(TrackedAlloc, failure_without_handler_just_returns_null) {
  MFailHandler_Set(nullptr);
  EXPECT_EQ(MallocEx(nullptr, 0, 0xFFFFFFFFu), nullptr);
  EXPECT_TRUE(failCalls.empty());
}

TEST_F(TrackedAlloc, zero_size_block_is_tracked) {
  // Size 0 still yields a pointer that is not null and a record, so it must be freed like any
  // other block and costs kRecord bytes in the total.
  void *a = MallocEx(nullptr, 0, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(MItem_Get(a)->size, 0u);
  EXPECT_EQ(Malloc_TotalUsage(), kRecord);
}

}  // namespace
