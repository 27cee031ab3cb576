// xrO2MM: traced objects and the object heap.
//
// ZRT_NEW takes a part from the block heap (xrMM) and makes it a traced
// object: type word = its descriptor, zero-filled unless it is typed
// zrt_td_null, explicit flag cleared last, so that a collection started by
// another thread never sees the object half made. ZRT_NEW_OPEN makes an
// open array as two traced objects: its dynamic-array descriptor, typed with
// the "$DYNARR" descriptor of its dimension count, and the elements, typed
// with the element's descriptor. ZRT_DISPOSE only clears the system flag;
// the collector frees what nothing reaches.
//
// The object heap (created on the first module registration, or when an
// open array first needs a "$DYNARR" descriptor) holds the module-list
// mutex and the descriptors. PROVISIONAL: the collector coroutine, the
// destructor list and the exit-time destructor runner come with the
// collector; until then the collector hook stays the empty procedure.
#include <cstring>

#include "kernel/body.h"
#include "memory/heap.h"
#include "memory/objheap.h"
#include "qub230m/concurrency.h"
#include "qub230m/frames.h"

namespace objheap {

uint32_t emptyWord;

namespace {

uint32_t moduleListMutex;
uint32_t destructorMutex;
ZRT_TypeDesc* dynarrTypes[kMaxDimensions + 1];  // index n: n dimensions
uint32_t dynarrOffsets[] = {4, ZRT_PL_END};

void MakeDynarrTypes() {
  if (dynarrTypes[1] != nullptr) return;
  for (uint32_t n = 1; n <= kMaxDimensions; ++n)
    xrMM_ini_type_desc(&dynarrTypes[n], "$DYNARR", 8, 8 * n, dynarrOffsets);
}

}  // namespace

void EnsureInitialised() {
  if (xrMM_O2MM_init) return;
  ZRT_NewMutex(&destructorMutex);
  ZRT_NewMutex(&moduleListMutex);
  MakeDynarrTypes();
  emptyWord = 0;
  xrMM_O2MM_init = 1;
}

void LockModuleList() { ZRT_LockMutex(moduleListMutex); }
void UnlockModuleList() { ZRT_FreeMutex(moduleListMutex); }

ZRT_TypeDesc* DynarrType(uint32_t n) {
  MakeDynarrTypes();
  return dynarrTypes[n];
}

bool IsDynarrType(const ZRT_TypeDesc* td) {
  for (uint32_t n = 1; n <= kMaxDimensions; ++n)
    if (td == dynarrTypes[n] && td != nullptr) return true;
  return false;
}

}  // namespace objheap

namespace {

uint8_t oncexrO2MM;

heap::Header* HeaderOf(ZRT_ADDRESS p) { return static_cast<heap::Header*>(p) - 1; }

bool GoodType(const ZRT_TypeDesc* td) { return td != nullptr && td->magic == ZRT_TD_MAGIC; }

void ClearFlags(heap::Header* h, uint32_t flags) {
  __atomic_fetch_and(&h->info, ~flags, __ATOMIC_RELAXED);
}

}  // namespace

extern "C" {

void ZRT_NEW(ZRT_TypeDesc* td, ZRT_ADDRESS* p, uint32_t size, ZRT_BOOLEAN sys) {
  if (size == 0) {
    *p = nullptr;
    return;
  }
  heap::Header* h;
  xrMM_allocate(&h, size);
  if (h == nullptr) ZRT_TRAP_F(ZRT_TRAP_HEAP);
  if (td != zrt_td_null) std::memset(h + 1, 0, size);
  h->td = td;
  h->info |= sys ? ZRT_OBJ_SYSTEM : 0;
  __atomic_store_n(&h->info, h->info & ~uint32_t(ZRT_OBJ_EXPLICIT), __ATOMIC_RELEASE);
  *p = h + 1;
}

// More than 8 dimensions (or none) cannot be described: trap 1, before
// anything is allocated.
ZRT_ADDRESS ZRT_NEW_OPEN(ZRT_TypeDesc* td, ZRT_ADDRESS* p, uint32_t elementSize,
                         const uint32_t* lens, uint32_t n, ZRT_BOOLEAN sys) {
  *p = nullptr;
  if (n == 0 || n > objheap::kMaxDimensions) ZRT_TRAP_F(ZRT_rangeException);
  ZRT_ADDRESS desc;
  ZRT_NEW(objheap::DynarrType(n), &desc, 8 * n, sys);
  uint32_t size = elementSize;
  ZRT_InitDesc(desc, &size, lens, n);
  ZRT_NEW(td, static_cast<ZRT_ADDRESS*>(desc), size, sys);
  *p = desc;
  return desc;
}

void ZRT_DISPOSE(ZRT_ADDRESS* p) {
  if (*p == nullptr) return;
  heap::Header* h = HeaderOf(*p);
  if (!GoodType(h->td)) ZRT_ASSERT_F(100);
  ClearFlags(h, ZRT_OBJ_SYSTEM);
  ZRT_ADDRESS elements = objheap::IsDynarrType(h->td) ? *static_cast<ZRT_ADDRESS*>(*p) : nullptr;
  if (elements != nullptr) {
    heap::Header* e = HeaderOf(elements);
    if (!GoodType(e->td)) ZRT_ASSERT_F(101);
    ClearFlags(e, ZRT_OBJ_SYSTEM);
  }
  *p = nullptr;
}

void xrO2MM_BEGIN(void) {
  if (!kernel::EnterBody(oncexrO2MM)) return;
  // COROUTINES_BEGIN(): call here once the coroutine module has a body.
  TERMINATION_BEGIN();
  xrMM_BEGIN();
}

}  // extern "C"
