// Storage: the ISO module of explicit memory, over ZRT_ALLOCATE and
// ZRT_DEALLOCATE (the heap knows every part's size, so `amount` is not used
// when memory is returned). Returning NIL raises exception 0
// (nilDeallocation) of the module's own source.
#include "exceptions/handler.h"
#include "kernel/body.h"
#include "qub230m/Storage.h"
#include "qub230m/concurrency.h"
#include "qub230m/exceptions.h"

namespace {

uint8_t onceStorage;
ZRT_Source* source;

// PROVISIONAL stand-ins for EXCEPTIONS (AllocateSource, RAISE,
// IsCurrentSource, CurrentNumber) until that module exists; the query
// errors raise trap 14 without their texts.
namespace exceptions {

void AllocateSource(ZRT_Source** s) {
  ZRT_ALLOCATE(reinterpret_cast<ZRT_ADDRESS*>(s), sizeof(ZRT_Source));
  if (*s == nullptr) ZRT_TRAP_F(ZRT_exException);
  (*s)->number = 0;
  (*s)->message[0] = '\0';
  uint32_t lock;
  ZRT_NewMutex(&lock);
  (*s)->lock = lock;
}

[[noreturn]] void Raise(ZRT_Source* s, uint32_t number, const char* message) {
  ZRT_LockMutex(s->lock);
  s->number = number;
  uint32_t i = 0;
  for (; message[i] != '\0' && i < sizeof s->message - 1; ++i) s->message[i] = message[i];
  s->message[i] = '\0';
  ZRT_doRaise(s);
}

bool IsCurrentSource(ZRT_Source* s) { return s != nullptr && exc::CurrentSource() == s; }

uint32_t CurrentNumber(ZRT_Source* s) {
  if (!IsCurrentSource(s)) ZRT_TRAP_F(ZRT_exException);
  return s->number;
}

}  // namespace exceptions

}  // namespace

extern "C" {

void Storage_ALLOCATE(ZRT_ADDRESS* addr, uint32_t amount) { ZRT_ALLOCATE(addr, amount); }

void Storage_DEALLOCATE(ZRT_ADDRESS* addr, uint32_t) {
  if (*addr == nullptr)
    exceptions::Raise(source, Storage_nilDeallocation, "first argument of DEALLOCATE is NIL");
  ZRT_DEALLOCATE(addr);
}

ZRT_BOOLEAN Storage_IsStorageException(void) { return exceptions::IsCurrentSource(source); }

uint8_t Storage_StorageException(void) {
  return static_cast<uint8_t>(exceptions::CurrentNumber(source));
}

void Storage_BEGIN(void) {
  if (!kernel::EnterBody(onceStorage)) return;
  // EXCEPTIONS_BEGIN(): call here once EXCEPTIONS has a body.
  exceptions::AllocateSource(&source);
}

}  // extern "C"
