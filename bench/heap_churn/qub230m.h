// The heap churn workloads through the library's explicit memory
// (ZRT_ALLOCATE, ZRT_DEALLOCATE), collection off and no threshold, with a
// heap limit far above the workload's needs.
#pragma once
#include <qub230m/qub230m.h>

#include "heap_churn/churn.h"

namespace churn::library {

struct Heap {
  uint32_t peak = 0;
  void* Alloc(uint32_t size) {
    ZRT_ADDRESS p;
    ZRT_ALLOCATE(&p, size);
    if (ZRT_busymem > peak) peak = ZRT_busymem;
    return p;
  }
  void Free(void* p) { ZRT_DEALLOCATE(&p); }
};

inline int result;
inline Sizes sizes;

inline void Main(int32_t argc, ZRT_ADDRESS argv) {
  ZRT_BEGIN(&argc, argv, 0, 0, 512 << 20);
  Heap heap;
  result = Run(heap, sizes);
  std::printf("note: peak of the heap's blocks %u KiB\n", heap.peak / 1024);
  if (result != 0) ZRT_HALT(result);
}

inline int RunAll(int argc, char** argv, Sizes which) {
  sizes = which;
  return int(ZRT_StartPosix(Main, argc, argv));
}

}  // namespace churn::library
