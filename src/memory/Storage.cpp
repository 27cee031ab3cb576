// Storage: the ISO module of explicit memory, over ZRT_ALLOCATE and
// ZRT_DEALLOCATE (the heap knows every part's size, so `amount` is not used
// when memory is returned). Returning NIL raises exception 0
// (nilDeallocation) of the module's own source.
#include "kernel/body.h"
#include "qub230m/EXCEPTIONS.h"
#include "qub230m/Storage.h"

namespace {

uint8_t onceStorage;
ZRT_Source* source;

constexpr char kNilDeallocation[] = "first argument of DEALLOCATE is NIL";

}  // namespace

extern "C" {

void Storage_ALLOCATE(ZRT_ADDRESS* addr, uint32_t amount) { ZRT_ALLOCATE(addr, amount); }

void Storage_DEALLOCATE(ZRT_ADDRESS* addr, uint32_t) {
  if (*addr == nullptr)
    EXCEPTIONS_RAISE(source, Storage_nilDeallocation, kNilDeallocation, sizeof kNilDeallocation);
  ZRT_DEALLOCATE(addr);
}

ZRT_BOOLEAN Storage_IsStorageException(void) { return EXCEPTIONS_IsCurrentSource(source); }

uint8_t Storage_StorageException(void) {
  return static_cast<uint8_t>(EXCEPTIONS_CurrentNumber(source));
}

void Storage_BEGIN(void) {
  if (!kernel::EnterBody(onceStorage)) return;
  EXCEPTIONS_BEGIN();
  EXCEPTIONS_AllocateSource(&source);
}

}  // extern "C"
