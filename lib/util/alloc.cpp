/*
 * Wraps the C heap so that each block has its own separately allocated record, linked in
 * allocation order from one static head. MallocEx creates the pair, and CallocEx and MemDupEx
 * build on it; ReallocEx and FreeEx look the record up by block address before they touch the
 * heap. Refused sizes and heap failures end in fail, which tells the installed handler, if there
 * is one, and yields null.
 */
#include "util/alloc.h"

#include <cstdlib>
#include <cstring>

namespace {

MItem_t *list = nullptr;
MFailHandler_t mfailHandler = nullptr;

// Adding 3 to a larger size would wrap: 0xFFFFFFFD would round to 0.
constexpr uint32_t kMaxRequest = 0xFFFFFFFCu;  // largest size that rounds up within 32 bits

uint32_t roundUp(uint32_t size) { return (size + 3u) & ~3u; }

void *fail(const void *tag, int32_t tagNum, uint32_t size) {
  if (mfailHandler != nullptr) {
    mfailHandler(tag, tagNum, size);
  }
  return nullptr;
}

MItem_t *find(const void *block) {
  if (block == nullptr) {
    return nullptr;
  }
  for (MItem_t *it = list; it != nullptr; it = it->next) {
    if (it->block == block) {
      return it;
    }
  }
  return nullptr;
}

void append(MItem_t *item) {
  if (list == nullptr) {
    list = item;
    return;
  }
  MItem_t *last = list;
  while (last->next != nullptr) {
    last = last->next;
  }
  last->next = item;
}

}  // namespace

void *MallocEx(const void *tag, int32_t tagNum, uint32_t size) {
  if (size > kMaxRequest) {
    return fail(tag, tagNum, size);
  }
  // The record comes first and zeroed, so its next is already null when append makes it the tail.
  auto *item = static_cast<MItem_t *>(std::calloc(1, sizeof(MItem_t)));
  if (item == nullptr) {
    return fail(tag, tagNum, size);
  }
  const uint32_t rounded = roundUp(size);
  // malloc(0) may return null on some C libraries; a 0-byte block is still a block.
  void *block = std::malloc(rounded != 0 ? rounded : 1);
  if (block == nullptr) {
    // The record is not linked yet, so freeing it undoes everything done so far.
    std::free(item);
    return fail(tag, tagNum, size);
  }
  item->tag = tag;
  item->tagNum = tagNum;
  item->size = rounded;
  item->block = block;
  append(item);
  return block;
}

void *CallocEx(const void *tag, int32_t tagNum, uint32_t size) {
  void *block = MallocEx(tag, tagNum, size);
  if (block != nullptr) {
    // Clears the size asked for, not the rounded size: for 5 bytes, the 3 padding bytes stay
    // uninitialised.
    std::memset(block, 0, size);
  }
  return block;
}

void *MemDupEx(const void *tag, int32_t tagNum, const void *src, uint32_t size) {
  void *block = MallocEx(tag, tagNum, size);
  // With size 0 src is not read, so it may be null.
  if (block != nullptr && size != 0) {
    std::memcpy(block, src, size);
  }
  return block;
}

void *ReallocEx(void *block, uint32_t size) {
  MItem_t *item = find(block);
  if (item == nullptr) {
    return fail(nullptr, 0, size);
  }
  // Size 0 is refused, not treated as a free: see the header.
  if (size == 0 || size > kMaxRequest) {
    return fail(item->tag, item->tagNum, size);
  }
  const uint32_t rounded = roundUp(size);
  void *moved = std::realloc(item->block, rounded);
  // A failed realloc leaves the old block intact, so the record must not change before this test.
  if (moved == nullptr) {
    return fail(item->tag, item->tagNum, size);
  }
  item->block = moved;
  item->size = rounded;
  return moved;
}

void FreeEx(void *block) {
  if (block == nullptr) {
    return;
  }
  // Trails one record behind, since the list has no back links; still null at the match means the
  // head itself must move.
  MItem_t *prev = nullptr;
  MItem_t *it = list;
  while (it != nullptr && it->block != block) {
    prev = it;
    it = it->next;
  }
  if (it == nullptr) {
    return;
  }
  if (prev == nullptr) {
    list = it->next;
  } else {
    prev->next = it->next;
  }
  std::free(it->block);
  std::free(it);
}

MItem_t *MItem_Get(const void *block) { return find(block); }

MItem_t *MList_Get() { return list; }

void MFailHandler_Set(MFailHandler_t handler) { mfailHandler = handler; }

uint32_t Malloc_TotalUsage() {
  uint32_t total = 0;
  for (const MItem_t *it = list; it != nullptr; it = it->next) {
    total += it->size + static_cast<uint32_t>(sizeof(MItem_t));
  }
  return total;
}
