// Workload "heap churn" through mimalloc.
#include <mimalloc.h>

#include "heap_churn/churn.h"

struct Heap {
  void* Alloc(uint32_t size) { return mi_malloc(size); }
  void Free(void* p) { mi_free(p); }
};

int main() {
  Heap heap;
  return churn::Run(heap);
}
