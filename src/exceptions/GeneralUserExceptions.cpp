// GeneralUserExceptions: a source of the module's own for programs, with
// the exceptions problem (0) and disaster (1). Misuse of its query raises
// disaster through that source, not exception 14.
#include "qub230m/GeneralUserExceptions.h"

#include <cstring>

#include "exceptions/handler.h"
#include "kernel/body.h"
#include "qub230m/EXCEPTIONS.h"

namespace {

uint8_t onceGeneralUserExceptions;
ZRT_Source* source;

[[noreturn]] void Disaster(const char* message) {
  EXCEPTIONS_RAISE(source, GeneralUserExceptions_disaster, message,
                   static_cast<uint32_t>(std::strlen(message)) + 1);
}

}  // namespace

extern "C" {

void GeneralUserExceptions_RaiseGeneralException(GeneralUserExceptions_GeneralExceptions exception,
                                                 const char* text, uint32_t textN) {
  EXCEPTIONS_RAISE(source, exception, text, textN);
}

ZRT_BOOLEAN GeneralUserExceptions_IsGeneralException(void) {
  return EXCEPTIONS_IsCurrentSource(source);
}

GeneralUserExceptions_GeneralExceptions GeneralUserExceptions_GeneralException(void) {
  ZRT_Source* current = exc::CurrentSource();
  if (current == nullptr) Disaster("No current exception");
  if (current != source) Disaster("Not general user exception source");
  return static_cast<GeneralUserExceptions_GeneralExceptions>(current->number);
}

void GeneralUserExceptions_BEGIN(void) {
  if (!kernel::EnterBody(onceGeneralUserExceptions)) return;
  EXCEPTIONS_BEGIN();
  EXCEPTIONS_AllocateSource(&source);
}

}  // extern "C"
