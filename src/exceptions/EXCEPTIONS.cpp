// EXCEPTIONS: exception sources, raising with number and message, and the
// queries a handler asks about the current exception.
//
// A source is a record of explicit heap memory, never freed. Its raiser
// holds its lock from filling it until the exception is dealt with
// (xrFrames), so that raisers through one source on different threads take
// turns and a handler reads the number and message of its own exception.
// The queries take no lock: they read the calling coroutine's head frame
// and the source it names.
#include "qub230m/EXCEPTIONS.h"

#include <cstring>

#include "exceptions/handler.h"
#include "kernel/body.h"
#include "qub230m/M2EXCEPTION.h"
#include "qub230m/kernel.h"

namespace {

constexpr uint32_t kMessageSize = sizeof(ZRT_Source::message);
uint8_t onceEXCEPTIONS;

// Copies from (fromN characters) into to (toN): up to and with a NUL, at
// most as many characters as either holds; a NUL after them when to has
// room and from had none.
void CopyText(char* to, uint32_t toN, const char* from, uint32_t fromN) {
  uint32_t n = fromN < toN ? fromN : toN;
  const void* nul = std::memchr(from, 0, n);
  if (nul != nullptr) n = static_cast<uint32_t>(static_cast<const char*>(nul) - from) + 1;
  std::memcpy(to, from, n);
  if (nul == nullptr && n < toN) to[n] = 0;
}

}  // namespace

namespace exc {

void Misuse(const char* message) {
  EXCEPTIONS_RAISE(ZRT_rtsSource, ZRT_exException, message, static_cast<uint32_t>(std::strlen(message)) + 1);
}

}  // namespace exc

extern "C" {

void EXCEPTIONS_AllocateSource(EXCEPTIONS_ExceptionSource* newSource) {
  ZRT_ADDRESS p;
  ZRT_ALLOCATE(&p, sizeof(ZRT_Source));  // explicit memory: never moved or collected
  if (p == nullptr) exc::Misuse("Exception source is not allocated");
  auto* s = static_cast<ZRT_Source*>(p);
  s->number = 0;
  s->message[0] = 0;
  uint32_t lock;
  ZRT_NewMutex(&lock);
  s->lock = lock;
  *newSource = s;
}

// Busy from before the lock is taken: a break must not come between the
// lock and the raise that hands its count to a frame. Hot: a routine that
// never returns would otherwise be compiled as if it were never called.
__attribute__((hot)) void EXCEPTIONS_RAISE(EXCEPTIONS_ExceptionSource source, EXCEPTIONS_ExceptionNumber number,
                      const char* message, uint32_t messageN) {
  exc::Enter();
  if (!exc::Lock(source)) exc_TrapF(ZRT_TRAP_INTERNAL);
  source->number = number;
  CopyText(source->message, kMessageSize, message, messageN);
  exc_doRaise(source);
}

EXCEPTIONS_ExceptionNumber EXCEPTIONS_CurrentNumber(EXCEPTIONS_ExceptionSource source) {
  ZRT_Source* current = exc::CurrentSource();
  if (current == nullptr) exc::Misuse("No current exception");
  if (current != source)
    exc::Misuse(current == ZRT_rtsSource ? "Not exception source" : "Not current source");
  return current->number;
}

void EXCEPTIONS_GetMessage(char* text, uint32_t textN) {
  ZRT_Source* current = exc::CurrentSource();
  if (current == nullptr) {
    if (textN > 0) text[0] = 0;
    return;
  }
  CopyText(text, textN, current->message, kMessageSize);
}

ZRT_BOOLEAN EXCEPTIONS_IsCurrentSource(EXCEPTIONS_ExceptionSource source) {
  ZRT_Source* current = exc::CurrentSource();
  return current != nullptr && current == source;
}

ZRT_BOOLEAN EXCEPTIONS_IsExceptionalExecution(void) { return exc::CurrentSource() != nullptr; }

void EXCEPTIONS_BEGIN(void) {
  if (!kernel::EnterBody(onceEXCEPTIONS)) return;
  M2EXCEPTION_BEGIN();
}

}  // extern "C"
