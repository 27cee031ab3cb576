// The OS pool the heap cuts its blocks from (xosMalloc).
#pragma once
#include <cstdint>

namespace pool {

// Address range reserved for the pool: [base, base + reserved), base NIL
// when there is no pool. Every chunk of ZRT_malloc lies inside it.
extern char* base;
extern uint32_t reserved;

// The heap's blocks are chunks of whole pages when the pool was reserved
// with room for that (pages: Bytes(n, true), twice the heap limit, since
// rounding a block of 4008 bytes or more up to pages at most doubles it),
// else of whole cache lines (Bytes(n, false): a sixty-fourth more, for at
// most 56 bytes on a block of 4008 bytes or more). Either way the pool of
// a heap limit of n bytes holds n bytes of blocks however they are rounded;
// both leave room for the control record. Whole pages let returned large
// chunks serve the next large blocks of as many pages.
constexpr uint32_t kLine = 64;
constexpr uint32_t kPage = 4096;
constexpr uint64_t Bytes(uint32_t n, bool pages) {
  return pages ? 2 * uint64_t(n) + 64 : uint64_t(n) + n / 64 + 64;
}
extern bool pages;      // the current pool's blocks take whole pages
extern bool tryPages;   // the next pool tries the larger reservation first (tests clear it)
inline uint32_t ChunkBytes(uint32_t blockBytes) {
  uint32_t unit = pages ? kPage : kLine;
  return (blockBytes + unit - 1) & ~(unit - 1);
}

// The heap's blocks (of ChunkBytes). Take is ZRT_malloc, but first reuses
// a chunk of the same size that Give had kept back (4096 bytes, or 2 to 8
// pages), and carves new ones on a cache line where
// it can (a pool too full for that still serves the request); Give returns
// a chunk like ZRT_free, keeping recently returned 4096-byte chunks in hand
// (at most KeepAtMost's bound outside a collection), so that a block
// emptied and a block wanted soon after cost no suballocation and no
// commit. Kept chunks are free memory of the pool: a request the
// suballocator refuses is tried again once they are all returned.
// pre: the heap mutex is held.
void* Take(uint32_t bytes);

void Give(void* chunk, uint32_t bytes);

// Returns every kept chunk to the suballocator; false when there was none.
// pre: the heap mutex is held.
bool ReturnKept();

// Sets the bound on the kept chunks to `bytes` (at least 32 chunks) and
// returns those past it. The collector calls it after each cycle with the
// allowance: what the heap may take before the next cycle.
// pre: the heap mutex is held.
void KeepAtMost(uint32_t bytes);

// Test build introspection: the chunks kept now.
uint32_t KeptChunks();

// Forgets the pool, its address range and what it kept, so that the next
// ZRT_InitHeap makes a new one (heap::Discard).
void Abandon();

}  // namespace pool
