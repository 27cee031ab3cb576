// xosMalloc: memory straight from the OS. ZRT_gmalloc blocks are committed
// read/write objects of their own, outside the heap's pool and never counted
// by the heap; the pool (ZRT_InitHeap, ZRT_malloc, ZRT_free) is added by the
// heap.
#include "platform/memory.h"
#include "qub230m/memory.h"

extern "C" {

ZRT_ADDRESS ZRT_gmalloc(uint32_t size) {
  os2::PVOID p;
  if (os2::DosAllocMem(&p, size, os2::PAG_READ | os2::PAG_WRITE | os2::PAG_COMMIT) != 0)
    return nullptr;
  return p;
}

void ZRT_gfree(ZRT_ADDRESS p) { os2::DosFreeMem(p); }

}  // extern "C"
