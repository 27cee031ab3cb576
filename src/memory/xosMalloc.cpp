// xosMalloc: memory from the OS. The pool is one reserved memory object made
// a sparse, serialised suballocation pool: ZRT_malloc and ZRT_free take and
// return chunks of it, committing and releasing pages as they go; it is the
// only memory the heap grows into. ZRT_gmalloc blocks are committed
// read/write objects of their own, outside the pool and never counted by the
// heap: module registration, call history and thread records use them.
#include "kernel/body.h"
#include "memory/pool.h"
#include "platform/memory.h"
#include "qub230m/memory.h"

namespace pool {

char* base;
uint32_t reserved;

}  // namespace pool

namespace {

constexpr uint32_t kDefaultPool = 4194304;
constexpr os2::ULONG kCreate = os2::DOSSUB_INIT | os2::DOSSUB_SPARSE_OBJ | os2::DOSSUB_SERIALIZE;
constexpr os2::ULONG kGrow = os2::DOSSUB_GROW | os2::DOSSUB_SPARSE_OBJ | os2::DOSSUB_SERIALIZE;

uint8_t oncexosMalloc;

// Result: 0 or the OS/2 code; on failure there is no pool.
uint32_t CreatePool(int32_t size) {
  uint32_t bytes = (size <= 0 ? kDefaultPool : uint32_t(size)) + os2::kSubPoolHeader;
  pool::base = nullptr;
  os2::PVOID p;
  uint32_t rc = os2::DosAllocMem(&p, bytes, os2::PAG_READ | os2::PAG_WRITE);
  if (rc != 0) return rc;
  rc = os2::DosSubSetMem(p, kCreate, bytes);
  if (rc != 0) {
    os2::DosFreeMem(p);
    return rc;
  }
  pool::base = static_cast<char*>(p);
  pool::reserved = bytes;
  return 0;
}

}  // namespace

extern "C" {

// A growth the reservation cannot hold fails and leaves the pool as it was:
// chunks keep coming from the old size.
uint32_t ZRT_InitHeap(int32_t size, ZRT_BOOLEAN grow) {
  if (!grow) return CreatePool(size);
  if (pool::base == nullptr) return os2::ERROR_INVALID_PARAMETER;
  return os2::DosSubSetMem(pool::base, kGrow, uint32_t(size) + os2::kSubPoolHeader);
}

ZRT_ADDRESS ZRT_malloc(uint32_t size) {
  os2::PVOID p;
  if (pool::base == nullptr || os2::DosSubAllocMem(pool::base, &p, size) != 0) return nullptr;
  return p;
}

void ZRT_free(ZRT_ADDRESS chunk, uint32_t size) {
  if (pool::base != nullptr) os2::DosSubFreeMem(pool::base, chunk, size);
}

ZRT_ADDRESS ZRT_gmalloc(uint32_t size) {
  os2::PVOID p;
  if (os2::DosAllocMem(&p, size, os2::PAG_READ | os2::PAG_WRITE | os2::PAG_COMMIT) != 0)
    return nullptr;
  return p;
}

void ZRT_gfree(ZRT_ADDRESS p) { os2::DosFreeMem(p); }

void xosMalloc_BEGIN(void) { kernel::EnterBody(oncexosMalloc); }

}  // extern "C"
