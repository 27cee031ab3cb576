// Coroutine registry. PROVISIONAL: only the main coroutine's record, made
// current at kernel start-up; the ring, transfers and NEWPROCESS replace it.
#include <cstring>

#include "qub230m/concurrency.h"

namespace {

ZRT_Coroutine mainCoroutine;

}  // namespace

extern "C" {

void ZRT_InitCoroutine(ZRT_Coroutine* c, uint32_t stackBottom) {
  std::memset(c, 0, sizeof *c);
  c->attachedSource = -1;
  c->stackBottom = stackBottom;
  c->magic = ZRT_COROUTINE_MAGIC;
}

void ZRT_ini_coroutines(uint32_t stackBottom) {
  ZRT_InitCoroutine(&mainCoroutine, stackBottom);
  ZRT_SetCurrent(&mainCoroutine);
}

void ZRT_reg_stackbotm(uint32_t address) {
  ZRT_Coroutine* c = ZRT_GetCurrent();
  if (c != nullptr && address > c->stackBottom) c->stackBottom = address;
}

}  // extern "C"
