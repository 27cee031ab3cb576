// The heap churn workloads through the C library's malloc and free.
#pragma once
#include <cstdlib>

#include "heap_churn/churn.h"

namespace churn::glibc {

struct Heap {
  void* Alloc(uint32_t size) { return std::malloc(size); }
  void Free(void* p) { std::free(p); }
};

inline int RunAll(Sizes sizes) {
  Heap heap;
  return Run(heap, sizes);
}

}  // namespace churn::glibc
