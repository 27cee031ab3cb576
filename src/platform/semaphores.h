// Semaphores: mutex, event and muxwait semaphores with OS/2 behaviour.
//
// Handles are 32-bit words that name a slot of the layer's semaphore table
// and the slot's generation, so a closed or made-up handle is refused with
// 6 instead of reaching freed memory. Only unnamed semaphores exist; every
// one works between the threads of the process (DC_SEM_SHARED is accepted).
#pragma once
#include <atomic>

#include "platform/os2.h"
#include "platform/threads.h"

namespace os2 {

using HMTX = uint32_t;
using HEV = uint32_t;
using HMUX = uint32_t;

enum : ULONG { SEM_INDEFINITE_WAIT = 0xFFFFFFFFu, SEM_IMMEDIATE_RETURN = 0 };
// Creation attributes.
enum : ULONG { DC_SEM_SHARED = 1, DCMW_WAIT_ANY = 2, DCMW_WAIT_ALL = 4 };

// Mutex semaphores, re-entrant for their owner: the owner may request one
// again and must release it as often. Taking or releasing a free mutex
// makes no system call.
// Results: 0, 6 (bad handle), 8, 100 (no slot left), 103 (nested 65535 deep),
// 123 (a name was given), 288 (release by a thread that does not own it),
// 301 (close while owned or waited for), 640 (timeout).
APIRET DosCreateMutexSem(const char* name, HMTX* mutex, ULONG attributes, BOOL32 owned);
APIRET DosCloseMutexSem(HMTX mutex);
APIRET DosRequestMutexSem(HMTX mutex, ULONG timeoutMs);
APIRET DosReleaseMutexSem(HMTX mutex);
// The owner's process and thread ids (0 when free) and its request count.
APIRET DosQueryMutexSem(HMTX mutex, PID* pid, TID* tid, ULONG* count);

// Mutexes on a hot path. A mutex's state stays where it is from its
// creation to its close: MutexOf finds it once, and RequestMutex and
// ReleaseMutex then do what DosRequestMutexSem and DosReleaseMutexSem do,
// without a call while the mutex is free or the caller's and nobody waits.
// A console break waits while they change the state (HoldBreaks), so that
// it never finds the word taken and the owner not yet (or no longer)
// written, or a release that has not woken its waiter; it is taken as soon
// as the operation is done, or while the thread sleeps for the mutex, which
// it then does not get.
// pre (RequestMutex, ReleaseMutex): the mutex is open.
struct MutexState {
  std::atomic<uint32_t> word;  // 0 free, 1 held, 2 held and maybe waited for
  std::atomic<TID> owner;      // 0 when free; written only by the owner
  uint32_t nest;               // the owner's requests not yet released
};
MutexState* MutexOf(HMTX mutex);  // NIL unless mutex names an open mutex

// The calling thread's id, kept beside the thread block it was read from: a
// block keeps its id for as long as its thread holds it, and a thread that
// gives its block up (or never had one) fails the comparison and asks again.
struct ThreadIdCache {
  const void* tcb;
  TID tid;
};
extern __thread ThreadIdCache threadIdCache __attribute__((tls_model("initial-exec")));
TID RefreshThreadIdCache();
inline TID CachedThreadId() {
  const void* t = threadLocal.tcb;
  return t != nullptr && t == threadIdCache.tcb ? threadIdCache.tid : RefreshThreadIdCache();
}

// The cases RequestMutex and ReleaseMutex do not handle inline: a mutex the
// caller holds already or that another thread holds (seen: its word as the
// caller found it), and a release with waiters.
// pre (both): one break hold of the caller's; RequestMutexSlow lets it go.
APIRET RequestMutexSlow(MutexState* m, TID me, uint32_t seen, ULONG timeoutMs);
void WakeMutexWaiter(MutexState* m);

// me: the calling thread's id (CachedThreadId), which a caller that takes
// and releases a mutex in one go reads once.
inline APIRET RequestMutex(MutexState* m, TID me, ULONG timeoutMs = SEM_INDEFINITE_WAIT) {
  HoldBreaks();
  uint32_t seen = 0;
  if (m->owner.load(std::memory_order_relaxed) == me ||
      !m->word.compare_exchange_strong(seen, 1, std::memory_order_acquire))
    return RequestMutexSlow(m, me, seen, timeoutMs);
  m->owner.store(me, std::memory_order_relaxed);
  m->nest = 1;
  ReleaseBreaks();
  return NO_ERROR;
}

inline APIRET ReleaseMutex(MutexState* m, TID me) {
  if (m->owner.load(std::memory_order_relaxed) != me) return ERROR_NOT_OWNER;
  HoldBreaks();
  if (--m->nest == 0) {
    m->owner.store(0, std::memory_order_relaxed);
    if (m->word.exchange(0, std::memory_order_release) == 2) WakeMutexWaiter(m);
  }
  ReleaseBreaks();
  return NO_ERROR;
}

// Event semaphores. A post releases every thread that waits at that moment,
// even if the event is reset again before they run; the event stays posted
// until reset. Results: 0, 6, 8, 123, 298 (posted 65535 times),
// 299 (post of a posted event: counted, not an error for the waiters),
// 300 (reset of a reset event), 301 (close while waited for), 640.
APIRET DosCreateEventSem(const char* name, HEV* event, ULONG attributes, BOOL32 posted);
APIRET DosCloseEventSem(HEV event);
APIRET DosPostEventSem(HEV event);
APIRET DosResetEventSem(HEV event, ULONG* postCount);  // postCount may be null
APIRET DosWaitEventSem(HEV event, ULONG timeoutMs);
APIRET DosQueryEventSem(HEV event, ULONG* postCount);

// Muxwait semaphores over event semaphores: DCMW_WAIT_ANY returns when any
// event is posted (user := its record's user value), DCMW_WAIT_ALL when all
// are posted at once (user := 0). Results: 0, 6, 8, 87 (neither or both
// modes), 100 (more than 64 records), 123, 284 (an event twice),
// 286 (wait without records), 292 (a record that is not an event), 301, 640.
struct SEMRECORD {
  ULONG hsemCur;
  ULONG ulUser;
};
APIRET DosCreateMuxWaitSem(const char* name, HMUX* mux, ULONG count, const SEMRECORD* records,
                           ULONG attributes);
APIRET DosCloseMuxWaitSem(HMUX mux);
APIRET DosWaitMuxWaitSem(HMUX mux, ULONG timeoutMs, ULONG* user);

}  // namespace os2
