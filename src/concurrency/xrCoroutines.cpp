// xrCoroutines: coroutine records and the global coroutine ring.
//
// Data: every coroutine record (the main program's, one per process thread,
// those made in workspaces) sits in one circular doubly linked ring under
// the coroutine registry mutex, so that the collector finds every stack.
// Invariant: ring == NIL, or following next from ring visits every record
// once and comes back; new records go in before the head, and the head
// moves only when its own record leaves.
//
// Callers: kernel start-up (ZRT_ini_coroutines), Processes (a process's
// coroutine), the collector (ZRT_LockCoroutines, ZRT_CopyJmpBuf, through
// ZRT_PrepareToGC).
#include <cstring>

#include "concurrency/threads.h"
#include "qub230m/kernel.h"

namespace {

ZRT_Coroutine mainCoroutine;
ZRT_Coroutine* ring;
uint32_t ringMutex;

void RestoreInterruptHandlers() {
  for (uint32_t source = 0; source < 256; ++source) ZRT_RestoreIptHandler(source);
}

[[noreturn]] void ThreadsFailed(uint32_t code) {
  ZRT_StdOutS("#RTS: Error ", 0);
  ZRT_StdOutD(code, 0);
  ZRT_StdOutS(" initializing threads", 0);
  ZRT_StdOutN();
  ZRT_HALT(static_cast<int32_t>(code));
}

}  // namespace

namespace threads {

ZRT_Coroutine* CoroutineRing() { return ring; }

}  // namespace threads

extern "C" {

void ZRT_InitCoroutine(ZRT_Coroutine* c, uint32_t stackBottom) {
  std::memset(c, 0, sizeof *c);
  c->attachedSource = -1;
  c->stackBottom = stackBottom;
  c->magic = ZRT_COROUTINE_MAGIC;
}

void ZRT_ini_coroutines(uint32_t stackBottom) {
  if (uint32_t rc = ZRT_InitThreads()) ThreadsFailed(rc);
  ZRT_SetCurrent(nullptr);
  ring = nullptr;
  ZRT_InitCoroutine(&mainCoroutine, stackBottom);
  threads::RingInsert(ring, &mainCoroutine);
  ZRT_SetCurrent(&mainCoroutine);
  ZRT_atexit(RestoreInterruptHandlers);
  ZRT_NewMutex(&ringMutex);
}

void ZRT_RegisterCoroutine(ZRT_Coroutine* c) {
  ZRT_LockMutex(ringMutex);
  threads::RingInsert(ring, c);
  ZRT_FreeMutex(ringMutex);
}

void ZRT_UnregisterCoroutine(ZRT_Coroutine* c) {
  ZRT_LockMutex(ringMutex);
  threads::RingRemove(ring, c);
  ZRT_FreeMutex(ringMutex);
}

void ZRT_LockCoroutines(void) { ZRT_LockMutex(ringMutex); }
void ZRT_UnlockCoroutines(void) { ZRT_FreeMutex(ringMutex); }

void ZRT_CopyJmpBuf(ZRT_Coroutine* c) {
  static_assert(sizeof c->jmpbuf == 48 && sizeof c->registerArea >= 48);
  std::memcpy(c->registerArea, &c->jmpbuf, sizeof c->jmpbuf);
  c->registerLength = sizeof c->jmpbuf;
}

void ZRT_reg_stackbotm(uint32_t address) {
  ZRT_Coroutine* c = ZRT_GetCurrent();
  if (c != nullptr && address > c->stackBottom) c->stackBottom = address;
}

}  // extern "C"
