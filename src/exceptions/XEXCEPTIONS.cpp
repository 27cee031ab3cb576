// XEXCEPTIONS: questions about the kernel's two sources, the assertion
// source and the run-time source's own traps (15 and up).
#include "qub230m/XEXCEPTIONS.h"

#include "exceptions/handler.h"
#include "kernel/body.h"
#include "qub230m/EXCEPTIONS.h"
#include "qub230m/M2EXCEPTION.h"

namespace {

uint8_t onceXEXCEPTIONS;
ZRT_Source* rtsSource;     // ZRT_rtsSource and ZRT_assertSrc, kept by the body
ZRT_Source* assertSource;

bool IsRuntimeTrap(const ZRT_Source* s) { return s == rtsSource && s->number > ZRT_exException; }

XEXCEPTIONS_RTSExceptions KindOf(uint32_t trap) {
  switch (trap) {
    case ZRT_TRAP_TYPEGUARD: return XEXCEPTIONS_typeGuardCheck;
    case ZRT_TRAP_HEAP: return XEXCEPTIONS_outOfHeapSpace;
    case ZRT_TRAP_CAST: return XEXCEPTIONS_invalidTypeCast;
    case ZRT_TRAP_USERBREAK: return XEXCEPTIONS_userBreak;
    case ZRT_TRAP_UNLOADED: return XEXCEPTIONS_unloadedDLLCall;
    default: return XEXCEPTIONS_otherRTSException;
  }
}

}  // namespace

extern "C" {

ZRT_BOOLEAN XEXCEPTIONS_IsAssertException(void) { return EXCEPTIONS_IsCurrentSource(assertSource); }

uint32_t XEXCEPTIONS_AssertCode(void) {
  ZRT_Source* current = exc::CurrentSource();
  if (current == nullptr) exc::Misuse("Not an exceptional execution");
  if (current != assertSource) exc::Misuse("Not an ASSERT exception source");
  return current->number;
}

ZRT_BOOLEAN XEXCEPTIONS_IsRTSException(void) {
  ZRT_Source* current = exc::CurrentSource();
  return current != nullptr && IsRuntimeTrap(current);
}

XEXCEPTIONS_RTSExceptions XEXCEPTIONS_RTSException(void) {
  ZRT_Source* current = exc::CurrentSource();
  if (current == nullptr) exc::Misuse("Not an exceptional execution");
  if (current != rtsSource) exc::Misuse("Not an RTS exception source");
  if (!IsRuntimeTrap(current)) exc::Misuse("Not an RTS exception");
  return KindOf(current->number);
}

void XEXCEPTIONS_BEGIN(void) {
  if (!kernel::EnterBody(onceXEXCEPTIONS)) return;
  M2EXCEPTION_BEGIN();
  EXCEPTIONS_BEGIN();
  rtsSource = ZRT_rtsSource;
  assertSource = ZRT_assertSrc;
}

}  // extern "C"
