// COROUTINES: the ISO coroutine module over the kernel's coroutines.
//
// Data: the attachment table, one coroutine per interrupt source, NIL when
// none is attached. Invariant: table[s] == c and c->attachedSource == s
// after ATTACH(s) on c, until DETACH(s) on c. Not locked (interrupt sources
// have no effect on this platform, and the table is the program's).
#include "kernel/body.h"
#include "qub230m/COROUTINES.h"
#include "qub230m/kernel.h"

namespace {

ZRT_Coroutine* attached[256];
uint8_t onceCOROUTINES;

}  // namespace

extern "C" {

void COROUTINES_NEWCOROUTINE(ZRT_PROC procBody, ZRT_ADDRESS workspace, uint32_t size,
                             ZRT_Coroutine** cr, uint16_t initProtection) {
  ZRT_NEWPROCESS(procBody, workspace, size, initProtection, cr);
}

void COROUTINES_TRANSFER(ZRT_Coroutine** from, ZRT_Coroutine* to) { ZRT_TRANSFER(from, to); }
void COROUTINES_IOTRANSFER(ZRT_Coroutine** from, ZRT_Coroutine* to) { ZRT_IOTRANSFER(from, to); }

void COROUTINES_ATTACH(uint8_t source) {
  ZRT_Coroutine* c = ZRT_GetCurrent();
  attached[source] = c;
  c->attachedSource = source;
}

void COROUTINES_DETACH(uint8_t source) {
  ZRT_Coroutine* c = ZRT_GetCurrent();
  if (c->attachedSource != source || attached[source] != c) ZRT_TRAP_F(ZRT_coException);
  c->attachedSource = -1;
  attached[source] = nullptr;
}

ZRT_BOOLEAN COROUTINES_IsATTACHED(uint8_t source) { return attached[source] != nullptr; }
ZRT_Coroutine* COROUTINES_HANDLER(uint8_t source) { return attached[source]; }
ZRT_Coroutine* COROUTINES_CURRENT(void) { return ZRT_GetCurrent(); }

void COROUTINES_LISTEN(uint16_t p) {
  uint16_t old, ignored;
  ZRT_PROTECT(&old, p);
  ZRT_PROTECT(&ignored, old);
}

uint16_t COROUTINES_PROT(void) { return ZRT_GetCurrent()->protection; }

void COROUTINES_BEGIN(void) { kernel::EnterBody(onceCOROUTINES); }

}  // extern "C"
