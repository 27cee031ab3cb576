// Internals shared by the concurrency modules: the OS layer's event
// operations (for Processes), the urgency mapping, and what the thread and
// coroutine registries show each other.
#pragma once
#include "platform/semaphores.h"
#include "platform/threads.h"
#include "qub230m/concurrency.h"

// Index of the thread word among the platform's thread-local words (a C
// name: the coroutine switch reads it too).
extern "C" uint32_t xosThreads_wordIndex;

namespace threads {

// Event operations of the OS layer. An event is an OS/2 event semaphore
// handle. Posting a posted event and resetting a reset event succeed.
// Results: OS/2 codes.
uint32_t CreateEvent(uint32_t* event);  // unnamed, shared, reset
uint32_t CloseEvent(uint32_t event);
uint32_t PostEvent(uint32_t event);
uint32_t ResetEvent(uint32_t event);
uint32_t WaitEvent(uint32_t event);     // waits indefinitely; returns 0

// A kernel mutex on a hot path (the heap's, taken on every allocation and
// return): found once from its handle, then ZRT_EnterMutex and
// ZRT_ExitMutex without a call while nobody else wants it. me: the calling
// thread's id (Me), which a caller that takes and releases the mutex in one
// go reads once.
// pre (EnterMutex, ExitMutex): the mutex is open. Results: OS/2 codes.
using MutexRef = os2::MutexState*;
inline MutexRef FindMutex(uint32_t mutex) { return os2::MutexOf(mutex); }
inline uint32_t Me() { return os2::CachedThreadId(); }
inline uint32_t EnterMutex(MutexRef m, uint32_t me) { return os2::RequestMutex(m, me); }
inline uint32_t ExitMutex(MutexRef m, uint32_t me) { return os2::ReleaseMutex(m, me); }
inline uint32_t EnterMutex(MutexRef m) { return EnterMutex(m, Me()); }
inline uint32_t ExitMutex(MutexRef m) { return ExitMutex(m, Me()); }

// OS/2 priority class (1..4) and delta (0..31) for an urgency.
struct Priority {
  uint32_t cls;
  int32_t delta;
};
Priority UrgencyPriority(int32_t urgency);

// The calling thread's record (from the thread word), NIL on a thread that
// was never registered.
inline ZRT_Thread* Self() {
  return reinterpret_cast<ZRT_Thread*>(uintptr_t(os2::ThreadLocalWord(xosThreads_wordIndex)));
}

// The coroutine running on the calling thread (ZRT_GetCurrent without the
// call), NIL on a thread that was never registered.
inline ZRT_Coroutine* Current() {
  ZRT_Thread* t = Self();
  return t != nullptr ? t->current : nullptr;
}

// Between these the calling thread is not stopped by a collection: for
// stack switches, during which its current coroutine and its stack pointer
// disagree.
inline void HoldSuspension() { os2::HoldSuspension(); }
inline void ReleaseSuspension() { os2::ReleaseSuspension(); }

// A registry's own stretch under its mutex (a ring or list insertion or
// removal: threads, coroutines, modules): breaks wait until it ends, since
// one raised there would leave the mutex held for good and the ring half
// linked. The wait for the mutex stays
// stoppable for a collection.
inline void LockRegistry(uint32_t mutex) {
  os2::HoldBreaks();
  ZRT_LockMutex(mutex);
}
inline void UnlockRegistry(uint32_t mutex) {
  ZRT_FreeMutex(mutex);
  os2::ReleaseBreaks();
}

// The main thread's static record, and the thread ring's head (NIL when
// empty; changed under the registry mutex).
extern ZRT_Thread mainThread;
ZRT_Thread* ThreadRing();

// The coroutine ring's head (NIL when empty); changed under
// ZRT_LockCoroutines.
ZRT_Coroutine* CoroutineRing();

// Circular doubly linked rings of records with prev and next links (thread
// and coroutine records). Insertion puts r just before head, at the tail;
// head moves only when its own record leaves, to the next one, or becomes
// NIL with the last. A removed record's links are NIL. pre: the ring's lock.
template <typename R>
void RingInsert(R*& head, R* r) {
  if (head == nullptr) {
    r->prev = r->next = head = r;
    return;
  }
  r->prev = head->prev;
  r->next = head;
  head->prev->next = r;
  head->prev = r;
}

template <typename R>
void RingRemove(R*& head, R* r) {
  if (r->next == r) {
    head = nullptr;
  } else {
    if (r == head) head = r->next;
    r->prev->next = r->next;
    r->next->prev = r->prev;
  }
  r->prev = r->next = nullptr;
}

}  // namespace threads
