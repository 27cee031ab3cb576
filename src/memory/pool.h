// The OS pool the heap cuts its blocks from (xosMalloc).
#pragma once
#include <cstdint>

namespace pool {

// Address range reserved for the pool: [base, base + reserved), base NIL
// when there is no pool. Every chunk of ZRT_malloc lies inside it.
extern char* base;
extern uint32_t reserved;

// The heap's blocks are chunks of whole cache lines. A pool made for a
// heap limit of n bytes holds n bytes of blocks however they are rounded:
// Bytes(n) leaves room for a line's rounding per block of 4008 bytes or
// more, and for the control record.
constexpr uint32_t kLine = 64;
constexpr uint32_t Bytes(uint32_t n) { return n + n / 64 + 64; }

// The heap's blocks. Take is ZRT_malloc, but first reuses a 4096-byte
// chunk that Give had kept back, and carves new ones on a cache line where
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
