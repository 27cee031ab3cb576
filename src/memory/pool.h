// The OS pool the heap cuts its blocks from (xosMalloc).
#pragma once
#include <cstdint>

namespace pool {

// Address range reserved for the pool: [base, base + reserved), base NIL
// when there is no pool. Every chunk of ZRT_malloc lies inside it.
extern char* base;
extern uint32_t reserved;

}  // namespace pool
