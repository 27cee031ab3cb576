// CtrlC: the library module over the break machinery of xrTraps.
#include "qub230m/CtrlC.h"

#include "exceptions/handler.h"
#include "kernel/body.h"

namespace {

uint8_t onceCtrlC;
ZRT_Source* rtsSource;  // ZRT_rtsSource, kept by the body

}  // namespace

extern "C" {

ZRT_BreakHandler CtrlC_SetBreakHandler(ZRT_BreakHandler handler) {
  return ZRT_SetBreakHandler(handler);
}

ZRT_BOOLEAN CtrlC_IsCtrlCException(void) {
  ZRT_Source* s = exc::CurrentSource();
  return s != nullptr && s == rtsSource && s->number == ZRT_TRAP_USERBREAK;
}

void CtrlC_BEGIN(void) {
  if (!kernel::EnterBody(onceCtrlC)) return;
  // EXCEPTIONS_BEGIN joins the imports once that module exists.
  rtsSource = ZRT_rtsSource;
}

}  // extern "C"
