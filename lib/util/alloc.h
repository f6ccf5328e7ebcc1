// Tracked allocator: the C heap with a process-wide list of live blocks.
//
// Every block handed out is recorded with two caller tags (a pointer and a
// number), so a program can walk its live blocks, total their cost and be told
// through one handler whenever an allocation fails. Meant for a few long-lived
// blocks (uplinkd's firmware image buffer): every call walks the list.
//
// Unguarded module state: call from one thread only. Blocks obtained elsewhere
// are never passed to free() by this layer.
#pragma once

#include <cstdint>

struct MItem_t {
  const void *tag;  // first caller tag, stored as given
  int32_t tagNum;   // second caller tag
  uint32_t size;    // requested size rounded up to a multiple of 4
  void *block;      // the block handed to the caller
  MItem_t *next;    // next record in allocation order, null for the last
};

// Told of every failed request: the request's tags and its size as asked (not
// rounded). It may log, free something or end the program, and may return.
using MFailHandler_t = void (*)(const void *tag, int32_t tagNum, uint32_t size);

// A new block of at least size bytes, uninitialised; null on failure. A size
// whose rounding up to 4 would wrap past 32 bits is refused as a failure.
void *MallocEx(const void *tag, int32_t tagNum, uint32_t size);

// As MallocEx, with the first size bytes zeroed.
void *CallocEx(const void *tag, int32_t tagNum, uint32_t size);

// As MallocEx, then size bytes copied from src.
void *MemDupEx(const void *tag, int32_t tagNum, const void *src, uint32_t size);

// Resizes a tracked block, keeping its tags and its place in the list; returns
// the new pointer or null. On null the old block stays valid and tracked with
// its old size, and the handler is told. An untracked (or null) block fails.
// Size 0 is refused the same way rather than freeing: a null result must
// always mean "the old block is still yours", or callers would free twice.
void *ReallocEx(void *block, uint32_t size);

// Releases a tracked block and its record; ignores any other pointer.
void FreeEx(void *block);

// The record that holds block, or null.
MItem_t *MItem_Get(const void *block);

// The first record (null when none), for walking live blocks through next.
MItem_t *MList_Get();

// Installs the failure handler; null removes it.
void MFailHandler_Set(MFailHandler_t handler);

// Sum over all records of their rounded size plus the record itself
// (sizeof(MItem_t): 20 bytes on the hub's 32-bit CPU).
uint32_t Malloc_TotalUsage();
