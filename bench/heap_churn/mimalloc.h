// The heap churn workloads through mimalloc.
#pragma once
#include <mimalloc.h>

#include "heap_churn/churn.h"

namespace churn::mimalloc {

struct Heap {
  void* Alloc(uint32_t size) { return mi_malloc(size); }
  void Free(void* p) { mi_free(p); }
};

inline int RunAll(Sizes sizes) {
  Heap heap;
  return Run(heap, sizes);
}

}  // namespace churn::mimalloc
