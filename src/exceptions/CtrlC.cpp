// CtrlC: the library module over the break machinery of xrTraps.
#include "qub230m/CtrlC.h"

#include "kernel/body.h"
#include "qub230m/EXCEPTIONS.h"

namespace {

uint8_t onceCtrlC;
ZRT_Source* rtsSource;  // ZRT_rtsSource, kept by the body

}  // namespace

extern "C" {

ZRT_BreakHandler CtrlC_SetBreakHandler(ZRT_BreakHandler handler) {
  return ZRT_SetBreakHandler(handler);
}

ZRT_BOOLEAN CtrlC_IsCtrlCException(void) {
  return EXCEPTIONS_IsCurrentSource(rtsSource) &&
         EXCEPTIONS_CurrentNumber(rtsSource) == ZRT_TRAP_USERBREAK;
}

void CtrlC_BEGIN(void) {
  if (!kernel::EnterBody(onceCtrlC)) return;
  EXCEPTIONS_BEGIN();
  rtsSource = ZRT_rtsSource;
}

}  // extern "C"
