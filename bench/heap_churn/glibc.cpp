// Workload "heap churn" through the C library's malloc and free.
#include <cstdlib>

#include "heap_churn/churn.h"

struct Heap {
  void* Alloc(uint32_t size) { return std::malloc(size); }
  void Free(void* p) { std::free(p); }
};

int main() {
  Heap heap;
  return churn::Run(heap);
}
