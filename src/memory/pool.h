// The OS pool the heap cuts its blocks from (xosMalloc).
#pragma once
#include <cstdint>

namespace pool {

// Address range reserved for the pool: [base, base + reserved), base NIL
// when there is no pool. Every chunk of ZRT_malloc lies inside it.
extern char* base;
extern uint32_t reserved;

// The heap's blocks. Take is ZRT_malloc, but first reuses a chunk of the
// same size that Give had kept back, and carves new ones on a cache line
// where it can (a pool too full for that still serves the request); Give
// returns a chunk like ZRT_free,
// keeping a few recently returned chunks of 1 to 8 pages in hand, so that a
// block emptied and a block wanted soon after cost no suballocation. Kept
// chunks are free memory of the pool: a request the suballocator refuses
// is tried again once they are all returned.
// pre: the heap mutex is held.
void* Take(uint32_t bytes);
void Give(void* chunk, uint32_t bytes);

}  // namespace pool
