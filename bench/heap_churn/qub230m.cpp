// Workload "heap churn" through the library's heap, collection off and no
// threshold, with a heap limit far above the workload's needs.
#include <qub230m/qub230m.h>

#include "heap_churn/churn.h"

namespace {

struct Heap {
  uint32_t peak = 0;
  void* Alloc(uint32_t size) {
    ZRT_ObjectHeader* h;
    xrMM_allocate(&h, size);
    if (ZRT_busymem > peak) peak = ZRT_busymem;
    return h ? h + 1 : nullptr;
  }
  void Free(void* p) {
    auto* h = static_cast<ZRT_ObjectHeader*>(p) - 1;
    uint32_t size;
    if (h->info & ZRT_OBJ_LARGE) {
      auto* b = reinterpret_cast<ZRT_BlockHeader*>(reinterpret_cast<char*>(h) - 32);
      size = b->free;
      xrMM_free_block(b);
    } else {
      size = h->info >> ZRT_OBJ_SIZE_SHIFT;
      xrMM_dealloc(h);
    }
    ZRT_usedmem -= size;
    --ZRT_objects;
  }
};

int result;

void Main(int32_t argc, ZRT_ADDRESS argv) {
  ZRT_BEGIN(&argc, argv, 0, 0, 512 << 20);
  Heap heap;
  result = churn::Run(heap);
  std::printf("note: peak of the heap's blocks %u KiB\n", heap.peak / 1024);
  if (result != 0) ZRT_HALT(result);
}

}  // namespace

int main(int argc, char** argv) { return int(ZRT_StartPosix(Main, argc, argv)); }
