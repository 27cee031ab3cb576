// xosMem: the permanent small-record allocator. Records are cut from the
// current committed page; a request that does not fit abandons the rest of
// the page for a new one. Nothing is ever freed, so a record never moves and
// never dies: finalizer nodes and other kernel records that live as long as
// the process come from here.
//
// Invariant: left == bytes from next to the end of the current page.
#include <cstring>

#include "kernel/body.h"
#include "platform/memory.h"
#include "qub230m/memory.h"

namespace {

char* next;
uint32_t left;
uint8_t oncexosMem;

}  // namespace

extern "C" {

// A request larger than a page can never be met; it keeps the current page.
ZRT_ADDRESS ZRT_AllocMem(uint32_t n) {
  if (n > os2::kPageSize) return nullptr;
  if (left < n) {
    os2::PVOID page;
    bool ok = os2::DosAllocMem(&page, os2::kPageSize,
                               os2::PAG_READ | os2::PAG_WRITE | os2::PAG_COMMIT) == 0;
    next = ok ? static_cast<char*>(page) : nullptr;
    left = ok ? os2::kPageSize : 0;
  }
  if (left < n) return nullptr;
  char* result = next;
  next += n;
  left -= n;
  return result;
}

void ZRT_InitMem(void) { left = 0; }

void ZRT_ZeroMem(ZRT_ADDRESS p, uint32_t length) { std::memset(p, 0, length); }

void xosMem_BEGIN(void) { kernel::EnterBody(oncexosMem); }

}  // extern "C"
