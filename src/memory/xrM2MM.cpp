// xrM2MM: explicit memory (Modula-2 ALLOCATE and DEALLOCATE, dynamic arrays).
//
// Explicit memory is a heap part typed zrt_td_null with the explicit flag:
// never traced, never collected, returned at once by ZRT_DEALLOCATE, which
// also gives up traced objects (it clears their system flag and leaves them
// to the collector). Two array layouts:
//   ZRT_DYNALLOCATE   a dynamic-array descriptor (8n + 8 bytes) and the
//                     elements, row-major, in a block of their own;
//   ZRT_DYNCALLOCATE  one block holding nested tables of row pointers
//                     followed, depth first, by what each entry points to.
// Allocation failures are NIL results, never traps.
#include "kernel/body.h"
#include "memory/heap.h"
#include "qub230m/frames.h"

namespace {

uint8_t oncexrM2MM;

using heap::HeaderOf;

// Bytes of the nested-table layout of lens[d..n-1].
uint32_t TableLayoutBytes(uint32_t es, const uint32_t* lens, uint32_t n) {
  uint32_t total = heap::SaturatingProduct(es, lens[n - 1]);
  for (uint32_t k = 2; k <= n; ++k) {
    uint32_t withPointer = total > 0xFFFFFFFBu ? 0xFFFFFFFFu : total + 4;
    total = heap::SaturatingProduct(withPointer, lens[n - k]);
  }
  return total;
}

// Lays out dimension d at `at`: a table of lens[d] row pointers, each
// followed by what it points to, or at the innermost dimension the row
// itself. Returns the address after the layout.
char* LayOut(char* at, uint32_t es, const uint32_t* lens, uint32_t n, uint32_t d) {
  if (d == n - 1) return at + es * lens[d];
  auto** table = reinterpret_cast<char**>(at);
  char* next = at + 4 * lens[d];
  for (uint32_t i = 0; i < lens[d]; ++i) {
    table[i] = next;
    next = LayOut(next, es, lens, n, d + 1);
  }
  return next;
}

}  // namespace

extern "C" {

void ZRT_ALLOCATE(ZRT_ADDRESS* p, uint32_t size) {
  *p = nullptr;
  if (size == 0) return;
  heap::Header* h = heap::Allocate(size);  // typed zrt_td_null, explicit
  if (h != nullptr) *p = h + 1;
}

void ZRT_DEALLOCATE(ZRT_ADDRESS* p) {
  if (*p == nullptr) return;
  heap::Header* h = HeaderOf(*p);
  if (!heap::Typed(h)) ZRT_ASSERT_F(100);
  if (h->info & ZRT_OBJ_EXPLICIT) heap::FreeExplicit(h);
  else heap::ChangeFlags(h, ZRT_OBJ_SYSTEM, false);
  *p = nullptr;
}

void ZRT_DYNALLOCATE(ZRT_ADDRESS* p, uint32_t elementSize, const uint32_t* lens, uint32_t n) {
  *p = nullptr;
  if (n == 0) ZRT_TRAP_F(ZRT_rangeException);
  ZRT_ADDRESS desc;
  ZRT_ALLOCATE(&desc, n > 0x1FFFFFFEu ? 0xFFFFFFFFu : xrMM_DynarrDescSize(n));
  if (desc == nullptr) return;
  uint32_t size = elementSize;
  ZRT_InitDesc(desc, &size, lens, n);
  ZRT_ALLOCATE(static_cast<ZRT_ADDRESS*>(desc), size);
  if (*static_cast<ZRT_ADDRESS*>(desc) == nullptr) {
    ZRT_DEALLOCATE(&desc);
    return;
  }
  *p = desc;
}

void ZRT_DYNDEALLOCATE(ZRT_ADDRESS* p) {
  if (*p == nullptr) return;
  ZRT_DEALLOCATE(static_cast<ZRT_ADDRESS*>(*p));
  ZRT_DEALLOCATE(p);
}

void ZRT_DYNCALLOCATE(ZRT_ADDRESS* p, uint32_t elementSize, const uint32_t* lens, uint32_t n) {
  *p = nullptr;
  if (n == 0) ZRT_TRAP_F(ZRT_rangeException);
  ZRT_ALLOCATE(p, TableLayoutBytes(elementSize, lens, n));
  if (*p != nullptr) LayOut(static_cast<char*>(*p), elementSize, lens, n, 0);
}

void ZRT_DYNCDEALLOCATE(ZRT_ADDRESS* p) {
  if (*p != nullptr) ZRT_DEALLOCATE(p);
}

void xrM2MM_BEGIN(void) {
  if (!kernel::EnterBody(oncexrM2MM)) return;
  xrMM_BEGIN();
}

}  // extern "C"
