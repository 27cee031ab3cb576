// xrThreads: the kernel's thread registry, its mutex operations and the
// collector's stop-the-world.
//
// Data: every registered thread has a thread record (ZRT_Thread) whose
// address is in its thread word; the records form a circular doubly linked
// ring under the registry mutex. Invariant: head == NIL, or following next
// from head visits every record once and comes back to head, with
// r.next.prev == r for every r. New records go in before head (the tail);
// head moves only when its own record leaves.
//
// A collection (ZRT_PrepareToGC .. ZRT_FreeAfterGC) holds the coroutine and
// thread registry locks, in that order, for its whole length, so no thread
// or coroutine joins or leaves the rings the collector walks; it suspends
// every other GC-aware thread, records which ones, and resumes exactly those.
//
// Callers: kernel start-up (through ZRT_ini_coroutines), Processes, the
// collector, and every module that takes a kernel mutex.
#include <cstring>

#include "concurrency/threads.h"
#include "qub230m/kernel.h"

namespace threads {

ZRT_Thread mainThread;

}  // namespace threads

namespace {

constexpr uint32_t kMaxSuspended = 4096;  // thread ids are below this

ZRT_Thread* head;
uint32_t registryMutex;
uint32_t suspended[kMaxSuspended];  // threads stopped by the running collection
uint32_t suspendedCount;

[[noreturn]] void Internal() { ZRT_TRAP_F(ZRT_TRAP_INTERNAL); }

bool GcAware(const ZRT_Thread* t) { return !(t->flags & ZRT_THREAD_NOT_GC_AWARE); }

void InitMainRecord(ZRT_Thread* t) {
  *t = {};
  t->prev = t->next = t;
  t->tid = ZRT_CurrentThread();
  t->flags = ZRT_THREAD_STATIC;
  t->eventCount = 1;
}

// Resumes what the running collection suspended; false when one failed.
bool ResumeSuspended() {
  bool ok = true;
  while (suspendedCount > 0) ok = ZRT_ResumeThread(suspended[--suspendedCount]) == 0 && ok;
  return ok;
}

void UnlockRegistries() {
  ZRT_FreeMutex(registryMutex);
  ZRT_UnlockCoroutines();
}

// Stops every GC-aware thread after me, around the ring.
bool SuspendOthers(ZRT_Thread* me) {
  for (ZRT_Thread* t = me->next; t != me; t = t->next) {
    if (!GcAware(t)) continue;
    if (ZRT_SuspendThread(t->tid) != 0) return false;
    suspended[suspendedCount++] = t->tid;
  }
  return true;
}

// The registers of a stopped GC-aware thread, for its current coroutine,
// followed by that coroutine's jump buffer: a thread stopped inside a
// transfer keeps some of the coroutine's callee-saved registers only there
// (the leaving one's after they are saved, the arriving one's until they
// are loaded). A stale buffer only adds roots. The caller's own coroutine
// runs the collection: it keeps stack top NIL.
bool SyncCurrent(ZRT_Thread* t, ZRT_Coroutine* c, bool caller) {
  constexpr uint32_t kBuffer = sizeof c->jmpbuf;
  static_assert(sizeof c->registerArea >= 32 + kBuffer);
  uint32_t top = 0, length = 0;
  if (ZRT_SyncThreadState(t->tid, &top, c->registerArea, sizeof c->registerArea - kBuffer,
                          &length) != 0)
    return false;
  std::memcpy(c->registerArea + length, &c->jmpbuf, kBuffer);
  c->registerLength = length + kBuffer;
  c->stackTop = caller ? 0 : top;
  return true;
}

// Roots of the coroutine now running on every thread. Threads that are not
// GC-aware run on: their records are left alone but for the register-area
// length, so that their saved context is recorded.
bool SyncThreads(ZRT_Thread* me) {
  ZRT_Thread* t = me;
  do {
    ZRT_Coroutine* c = t->current;
    if (c == nullptr) continue;
    if (!GcAware(t)) {
      c->registerLength = 0;
    } else if (!SyncCurrent(t, c, t == me)) {
      return false;
    }
  } while ((t = t->next) != me);
  return true;
}

// Applies f to every coroutine of the ring, starting at the current one.
template <typename F>
void ForEachCoroutine(F f) {
  ZRT_Coroutine* first = ZRT_GetCurrent();
  if (first == nullptr || first->next == nullptr) first = threads::CoroutineRing();
  if (first == nullptr) return;
  ZRT_Coroutine* c = first;
  do f(c);
  while ((c = c->next) != first);
}

}  // namespace

namespace threads {

ZRT_Thread* ThreadRing() { return head; }

}  // namespace threads

extern "C" {

// Returns: 0, or the code of the step that failed.
uint32_t ZRT_InitThreads(void) {
  if (uint32_t rc = ZRT_INIT_THREADS()) return rc;
  ZRT_Thread* t = &threads::mainThread;
  InitMainRecord(t);
  uint32_t event;
  if (uint32_t rc = threads::CreateEvent(&event)) return rc;
  t->event = t->events[0] = event;
  head = t;
  if (uint32_t rc = ZRT_SetThreadWord(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(t))))
    return rc;
  uint32_t m;
  uint32_t rc = ZRT_CreateMutex(&m);
  if (rc == 0) registryMutex = m;
  return rc;
}

ZRT_Coroutine* ZRT_GetCurrent(void) { return threads::Current(); }

void ZRT_SetCurrent(ZRT_Coroutine* coroutine) {
  ZRT_Thread* t = threads::Self();
  if (t == nullptr) Internal();
  t->current = coroutine;
}

void ZRT_NewMutex(uint32_t* mutex) {
  if (ZRT_CreateMutex(mutex) != 0) Internal();
}
void ZRT_DelMutex(uint32_t* mutex) {
  if (ZRT_DeleteMutex(mutex) != 0) Internal();
}
void ZRT_LockMutex(uint32_t mutex) {
  if (ZRT_EnterMutex(mutex) != 0) Internal();
}
void ZRT_FreeMutex(uint32_t mutex) {
  if (ZRT_ExitMutex(mutex) != 0) Internal();
}

void ZRT_StartIterateThreads(void) { ZRT_LockMutex(registryMutex); }
void ZRT_StopIterateThreads(void) { ZRT_FreeMutex(registryMutex); }

void ZRT_RegisterThread(ZRT_Thread* t) {
  threads::LockRegistry(registryMutex);
  threads::RingInsert(head, t);
  threads::UnlockRegistry(registryMutex);
}

void ZRT_UnregisterThread(ZRT_Thread* t) {
  threads::LockRegistry(registryMutex);
  threads::RingRemove(head, t);
  threads::UnlockRegistry(registryMutex);
}

void ZRT_PrepareToGC(void) {
  ZRT_Thread* me = threads::Self();
  if (me == nullptr || me->next == nullptr) Internal();
  ZRT_LockCoroutines();
  ForEachCoroutine([](ZRT_Coroutine* c) { c->registerLength = 0; });
  ZRT_LockMutex(registryMutex);
  suspendedCount = 0;
  if (!SuspendOthers(me) || !SyncThreads(me)) {
    ResumeSuspended();
    UnlockRegistries();
    Internal();
  }
  ForEachCoroutine([](ZRT_Coroutine* c) {
    if (c->registerLength == 0) ZRT_CopyJmpBuf(c);
  });
}

void ZRT_FreeAfterGC(void) {
  bool ok = ResumeSuspended();
  UnlockRegistries();
  if (!ok) Internal();
}

}  // extern "C"
