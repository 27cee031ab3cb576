// M2EXCEPTION: the language's exceptions are the traps 0..14 of the
// run-time source.
#include "qub230m/M2EXCEPTION.h"

#include "exceptions/handler.h"
#include "kernel/body.h"
#include "qub230m/EXCEPTIONS.h"

namespace {

uint8_t onceM2EXCEPTION;
ZRT_Source* rtsSource;  // ZRT_rtsSource, kept by the body

bool IsLanguageTrap(const ZRT_Source* s) { return s == rtsSource && s->number <= ZRT_exException; }

}  // namespace

extern "C" {

M2EXCEPTION_M2Exceptions M2EXCEPTION_M2Exception(void) {
  ZRT_Source* current = exc::CurrentSource();
  if (current == nullptr) exc::Misuse("No current exception");
  if (current != rtsSource) exc::Misuse("Not Modula-2 exception source");
  if (!IsLanguageTrap(current)) exc::Misuse("Not Modula-2 exception");
  return static_cast<M2EXCEPTION_M2Exceptions>(current->number);
}

ZRT_BOOLEAN M2EXCEPTION_IsM2Exception(void) {
  ZRT_Source* current = exc::CurrentSource();
  return current != nullptr && IsLanguageTrap(current);
}

void M2EXCEPTION_BEGIN(void) {
  if (!kernel::EnterBody(onceM2EXCEPTION)) return;
  EXCEPTIONS_BEGIN();
  rtsSource = ZRT_rtsSource;
}

}  // extern "C"
