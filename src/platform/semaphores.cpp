// Semaphores on futex words.
//
// Data: a table of up to 65535 slots in chunks of 256, mapped on first use
// and never unmapped, so a slot read through a stale handle is still memory.
// A handle is generation << 16 | index; the slot's tag holds
// generation << 8 | kind and changes on every close, which is how stale
// handles are refused.
//
// Mutex: word 0 free, 1 held, 2 held and maybe waited for (a waiter always
// sets 2 before it sleeps, so a release that finds 1 needs no wake-up).
// owner and nest are written only by the owner.
// Event: word is the post count; seq is bumped by every post and is what
// waiters sleep on, so a waiter that saw seq change was released by a post
// even if a reset came before it looked at the count.
// Muxwait: a copy of its records. Posts bump one global sequence that mux
// waiters sleep on, only while some mux wait is in progress.
//
// Console breaks: every operation that changes a semaphore runs with breaks
// held (BreaksHeld, and the inline mutex paths), so that a break raised in
// it cannot leave a state half changed; a waiter sleeps with them let
// through (a BreakableWait), and a break that takes it out of the sleep
// first undoes its registration as a waiter, or passes on the wake-up it
// may have been given.
#include "platform/semaphores.h"

#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/sync.h"
#include "platform/threads.h"

namespace os2 {

namespace {

enum Kind : uint32_t { kFree = 0, kMutex = 1, kEvent = 2, kMux = 3 };

constexpr uint32_t kChunkSlots = 256;
constexpr uint32_t kSlots = 65536;  // index 0 is never used
constexpr uint32_t kMaxPosts = 0xFFFF;
constexpr ULONG kMaxMuxRecords = 64;

// A mutex's state is the slot's MutexState; an event's post count is its word.
struct Slot : MutexState {
  futex::Word tag;      // generation << 8 | kind
  futex::Word seq;      // event: posts so far
  futex::Word waiters;  // threads in a wait on this slot
  SEMRECORD* records;   // muxwait
  ULONG recordCount;
  ULONG mode;           // DCMW_WAIT_ANY or DCMW_WAIT_ALL
  uint32_t nextFree;
};

std::atomic<Slot*> chunks[kSlots / kChunkSlots];
SpinLock tableLock;
uint32_t freeList;      // first closed slot, 0 for none
uint32_t fresh = 1;     // slots from here on were never used
futex::Word muxSeq;
futex::Word muxWaiters;

Slot* At(uint32_t index) {
  Slot* chunk = chunks[index / kChunkSlots].load(std::memory_order_acquire);
  return chunk ? &chunk[index % kChunkSlots] : nullptr;
}


// pre: table locked.
APIRET TakeIndex(uint32_t* index) {
  if (freeList != 0) {
    *index = freeList;
    freeList = At(freeList)->nextFree;
    return NO_ERROR;
  }
  if (fresh >= kSlots) return ERROR_TOO_MANY_SEMAPHORES;
  auto& chunk = chunks[fresh / kChunkSlots];
  if (!chunk.load(std::memory_order_relaxed)) {
    void* p = mmap(nullptr, kChunkSlots * sizeof(Slot), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return ERROR_NOT_ENOUGH_MEMORY;
    chunk.store(static_cast<Slot*>(p), std::memory_order_release);
  }
  *index = fresh++;
  return NO_ERROR;
}

// A fresh slot of the given kind; *handle names it.
APIRET NewSlot(const char* name, Kind kind, uint32_t* handle, Slot** slot) {
  if (name && *name) return ERROR_INVALID_NAME;
  if (!handle) return ERROR_INVALID_PARAMETER;
  tableLock.Lock();
  uint32_t index;
  APIRET rc = TakeIndex(&index);
  tableLock.Unlock();
  if (rc) return rc;
  Slot* s = At(index);
  if (s == nullptr) return ERROR_NOT_ENOUGH_MEMORY;  // never: TakeIndex mapped its chunk
  uint32_t generation = ((s->tag.load() >> 8) + 1) & 0xFFFF;
  if (generation == 0) generation = 1;
  s->word = 0;
  s->seq = 0;
  s->waiters = 0;
  s->owner = 0;
  s->nest = 0;
  s->records = nullptr;
  s->tag.store(generation << 8 | kind, std::memory_order_release);
  *handle = generation << 16 | index;
  *slot = s;
  return NO_ERROR;
}

void FreeSlot(uint32_t handle, Slot* s) {
  s->tag.store(s->tag.load() & ~0xFFu, std::memory_order_release);
  tableLock.Lock();
  s->nextFree = freeList;
  freeList = handle & 0xFFFF;
  tableLock.Unlock();
}

Slot* Find(uint32_t handle, Kind kind) {
  uint32_t index = handle & 0xFFFF;
  if (index == 0) return nullptr;
  Slot* s = At(index);  // never-used slots have tag 0, which no handle matches
  return s && s->tag.load(std::memory_order_acquire) == ((handle >> 16) << 8 | kind) ? s : nullptr;
}

// fn(args...) with console breaks held for its length.
template <typename... Params, typename... Args>
APIRET BreaksHeld(APIRET (*fn)(Params...), Args... args) {
  HoldBreaks();
  APIRET rc = fn(args...);
  ReleaseBreaks();
  return rc;
}

// futex::Wait, as a wait that a break may end. pre: one break hold.
bool Sleep(futex::Word* word, uint32_t expected, const futex::Deadline& deadline,
           BreakableWait* wait) {
  wait->Enter();
  bool inTime = futex::Wait(word, expected, deadline);
  wait->Exit();
  return inTime;
}

// ---- Mutex -----------------------------------------------------------------

// A release wakes one waiter, which may be this one: left for a break, it
// wakes another in its place (a spare wake-up finds the mutex held and
// sleeps again).
struct MutexWait : BreakableWait {
  MutexState* mutex;
};
void PassOnWake(BreakableWait* w) { WakeMutexWaiter(static_cast<MutexWait*>(w)->mutex); }

// pre: one break hold.
bool LockContended(MutexState* s, uint32_t seen, const futex::Deadline& deadline) {
  MutexWait wait{{PassOnWake, nullptr}, s};
  if (seen != 2) seen = s->word.exchange(2, std::memory_order_acquire);
  while (seen != 0) {
    if (!Sleep(&s->word, 2, deadline, &wait)) return false;
    seen = s->word.exchange(2, std::memory_order_acquire);
  }
  return true;
}

// ---- Event -----------------------------------------------------------------

// An event waiter counts in waiters.
struct EventWait : BreakableWait {
  Slot* event;
};
void LeaveEvent(BreakableWait* w) { static_cast<EventWait*>(w)->event->waiters.fetch_sub(1); }

// Released: posted now, or posted since seq was sampled.
bool Released(Slot* ev, uint32_t sampledSeq) {
  return ev->word.load() > 0 || ev->seq.load() != sampledSeq;
}

void WakeMuxWaiters() {
  if (muxWaiters.load() == 0) return;
  muxSeq.fetch_add(1);
  futex::Wake(&muxSeq);
}

// ---- Muxwait ---------------------------------------------------------------

APIRET CheckRecords(ULONG count, const SEMRECORD* records) {
  if (count > kMaxMuxRecords) return ERROR_TOO_MANY_SEMAPHORES;
  if (count && !records) return ERROR_INVALID_PARAMETER;
  for (ULONG i = 0; i < count; ++i) {
    if (!Find(records[i].hsemCur, kEvent))
      return Find(records[i].hsemCur, kMutex) ? ERROR_WRONG_TYPE : ERROR_INVALID_HANDLE;
    for (ULONG j = 0; j < i; ++j)
      if (records[j].hsemCur == records[i].hsemCur) return ERROR_DUPLICATE_HANDLE;
  }
  return NO_ERROR;
}

// The index of the record that ends the wait, or -1 to go on waiting.
int Satisfied(Slot* mux, Slot* const* events, const uint32_t* sampled) {
  bool all = true;
  for (ULONG i = 0; i < mux->recordCount; ++i) {
    bool released = Released(events[i], sampled[i]);
    if (released && mux->mode == DCMW_WAIT_ANY) return int(i);
    all = all && events[i]->word.load() > 0;
  }
  return mux->mode == DCMW_WAIT_ALL && all ? 0 : -1;
}

// A mux waiter counts in the waiters of the mux, of each of its events, and
// in muxWaiters.
struct MuxWaitState : BreakableWait {
  Slot* mux;
  Slot* const* events;
};

// The mux's own count is raised first and lowered last: the mux may be
// closed (and its records freed) once it is 0.
void Register(const MuxWaitState& w) {
  w.mux->waiters.fetch_add(1);
  muxWaiters.fetch_add(1);
  for (ULONG i = 0; i < w.mux->recordCount; ++i) w.events[i]->waiters.fetch_add(1);
}
void Unregister(const MuxWaitState& w) {
  for (ULONG i = 0; i < w.mux->recordCount; ++i) w.events[i]->waiters.fetch_sub(1);
  muxWaiters.fetch_sub(1);
  w.mux->waiters.fetch_sub(1);
}
void LeaveMux(BreakableWait* w) { Unregister(*static_cast<MuxWaitState*>(w)); }

// pre: one break hold; registered.
APIRET MuxWait(MuxWaitState* w, const futex::Deadline& deadline, ULONG* user) {
  Slot* mux = w->mux;
  uint32_t sampled[kMaxMuxRecords];
  for (ULONG i = 0; i < mux->recordCount; ++i) sampled[i] = w->events[i]->seq.load();
  for (;;) {
    uint32_t seen = muxSeq.load();
    int hit = Satisfied(mux, w->events, sampled);
    if (hit >= 0) {
      if (user) *user = mux->mode == DCMW_WAIT_ANY ? mux->records[hit].ulUser : 0;
      return NO_ERROR;
    }
    if (!Sleep(&muxSeq, seen, deadline, w)) return ERROR_TIMEOUT;
  }
}

// ---- The operations, each with breaks held (BreaksHeld) -------------------

APIRET CreateMutex(const char* name, HMTX* mutex, BOOL32 owned) {
  Slot* s;
  if (APIRET rc = NewSlot(name, kMutex, mutex, &s)) return rc;
  if (owned) {
    s->word = 1;
    s->owner = CurrentThreadId();
    s->nest = 1;
  }
  return NO_ERROR;
}

APIRET CloseMutex(HMTX mutex) {
  Slot* s = Find(mutex, kMutex);
  if (!s) return ERROR_INVALID_HANDLE;
  if (s->word.load() != 0) return ERROR_SEM_BUSY;
  FreeSlot(mutex, s);
  return NO_ERROR;
}

APIRET CreateEvent(const char* name, HEV* event, BOOL32 posted) {
  Slot* s;
  if (APIRET rc = NewSlot(name, kEvent, event, &s)) return rc;
  s->word = posted ? 1 : 0;
  return NO_ERROR;
}

APIRET CloseEvent(HEV event) {
  Slot* s = Find(event, kEvent);
  if (!s) return ERROR_INVALID_HANDLE;
  if (s->waiters.load() != 0) return ERROR_SEM_BUSY;
  FreeSlot(event, s);
  return NO_ERROR;
}

APIRET PostEvent(HEV event) {
  Slot* s = Find(event, kEvent);
  if (!s) return ERROR_INVALID_HANDLE;
  uint32_t n = s->word.load();
  do {
    if (n >= kMaxPosts) return ERROR_TOO_MANY_POSTS;
  } while (!s->word.compare_exchange_weak(n, n + 1));
  s->seq.fetch_add(1);
  if (s->waiters.load() != 0) futex::Wake(&s->seq);
  WakeMuxWaiters();
  return n == 0 ? NO_ERROR : ERROR_ALREADY_POSTED;
}

APIRET WaitEvent(HEV event, ULONG timeoutMs) {
  Slot* s = Find(event, kEvent);
  if (!s) return ERROR_INVALID_HANDLE;
  futex::Deadline deadline = futex::After(timeoutMs);
  EventWait wait{{LeaveEvent, nullptr}, s};
  s->waiters.fetch_add(1);
  uint32_t sampled = s->seq.load();
  APIRET rc = NO_ERROR;
  while (!Released(s, sampled)) {
    if (!Sleep(&s->seq, sampled, deadline, &wait)) {
      rc = ERROR_TIMEOUT;
      break;
    }
  }
  s->waiters.fetch_sub(1);
  return rc;
}

APIRET CreateMux(const char* name, HMUX* mux, ULONG count, const SEMRECORD* records,
                 ULONG attributes) {
  ULONG mode = attributes & (DCMW_WAIT_ANY | DCMW_WAIT_ALL);
  if (mode != DCMW_WAIT_ANY && mode != DCMW_WAIT_ALL) return ERROR_INVALID_PARAMETER;
  if (APIRET rc = CheckRecords(count, records)) return rc;
  auto* copy = static_cast<SEMRECORD*>(std::malloc(count * sizeof(SEMRECORD) + 1));
  if (!copy) return ERROR_NOT_ENOUGH_MEMORY;
  if (count) std::memcpy(copy, records, count * sizeof(SEMRECORD));
  Slot* s;
  if (APIRET rc = NewSlot(name, kMux, mux, &s)) {
    std::free(copy);
    return rc;
  }
  s->records = copy;
  s->recordCount = count;
  s->mode = mode;
  return NO_ERROR;
}

APIRET CloseMux(HMUX mux) {
  Slot* s = Find(mux, kMux);
  if (!s) return ERROR_INVALID_HANDLE;
  if (s->waiters.load() != 0) return ERROR_SEM_BUSY;
  std::free(s->records);
  FreeSlot(mux, s);
  return NO_ERROR;
}

APIRET WaitMux(HMUX mux, ULONG timeoutMs, ULONG* user) {
  Slot* s = Find(mux, kMux);
  if (!s) return ERROR_INVALID_HANDLE;
  if (s->recordCount == 0) return ERROR_EMPTY_MUXWAIT;
  futex::Deadline deadline = futex::After(timeoutMs);
  Slot* events[kMaxMuxRecords];
  for (ULONG i = 0; i < s->recordCount; ++i)
    if (!(events[i] = Find(s->records[i].hsemCur, kEvent))) return ERROR_INVALID_HANDLE;
  MuxWaitState wait{{LeaveMux, nullptr}, s, events};
  Register(wait);
  APIRET rc = MuxWait(&wait, deadline, user);
  Unregister(wait);
  return rc;
}

}  // namespace

APIRET DosCreateMutexSem(const char* name, HMTX* mutex, ULONG, BOOL32 owned) {
  return BreaksHeld(CreateMutex, name, mutex, owned);
}

APIRET DosCloseMutexSem(HMTX mutex) { return BreaksHeld(CloseMutex, mutex); }

APIRET DosRequestMutexSem(HMTX mutex, ULONG timeoutMs) {
  Slot* s = Find(mutex, kMutex);
  return s ? RequestMutex(s, CachedThreadId(), timeoutMs) : ERROR_INVALID_HANDLE;
}

APIRET DosReleaseMutexSem(HMTX mutex) {
  Slot* s = Find(mutex, kMutex);
  return s ? ReleaseMutex(s, CachedThreadId()) : ERROR_INVALID_HANDLE;
}

MutexState* MutexOf(HMTX mutex) { return Find(mutex, kMutex); }

__thread ThreadIdCache threadIdCache;

TID RefreshThreadIdCache() {
  TID tid = CurrentThreadId();    // may adopt the thread, which gives it a block
  threadIdCache.tcb = nullptr;    // a signal handler in between asks again
  threadIdCache.tid = tid;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  threadIdCache.tcb = threadLocal.tcb;
  return tid;
}

APIRET RequestMutexSlow(MutexState* m, TID me, uint32_t seen, ULONG timeoutMs) {
  APIRET rc = NO_ERROR;
  if (m->owner.load(std::memory_order_relaxed) == me) {
    if (m->nest == 0xFFFF) rc = ERROR_TOO_MANY_SEM_REQUESTS;
    else ++m->nest;
  } else if (!LockContended(m, seen, futex::After(timeoutMs))) {
    rc = ERROR_TIMEOUT;
  } else {
    m->owner.store(me, std::memory_order_relaxed);
    m->nest = 1;
  }
  ReleaseBreaks();
  return rc;
}

void WakeMutexWaiter(MutexState* m) { futex::Wake(&m->word, 1); }

APIRET DosQueryMutexSem(HMTX mutex, PID* pid, TID* tid, ULONG* count) {
  Slot* s = Find(mutex, kMutex);
  if (!s) return ERROR_INVALID_HANDLE;
  TID owner = s->owner.load();
  if (pid) *pid = owner ? PID(getpid()) : 0;
  if (tid) *tid = owner;
  if (count) *count = owner ? s->nest : 0;
  return NO_ERROR;
}

APIRET DosCreateEventSem(const char* name, HEV* event, ULONG, BOOL32 posted) {
  return BreaksHeld(CreateEvent, name, event, posted);
}

APIRET DosCloseEventSem(HEV event) { return BreaksHeld(CloseEvent, event); }

APIRET DosPostEventSem(HEV event) { return BreaksHeld(PostEvent, event); }

APIRET DosResetEventSem(HEV event, ULONG* postCount) {
  Slot* s = Find(event, kEvent);
  if (!s) return ERROR_INVALID_HANDLE;
  uint32_t n = s->word.exchange(0);
  if (postCount) *postCount = n;
  return n == 0 ? ERROR_ALREADY_RESET : NO_ERROR;
}

APIRET DosWaitEventSem(HEV event, ULONG timeoutMs) {
  return BreaksHeld(WaitEvent, event, timeoutMs);
}

APIRET DosQueryEventSem(HEV event, ULONG* postCount) {
  Slot* s = Find(event, kEvent);
  if (!s) return ERROR_INVALID_HANDLE;
  if (postCount) *postCount = s->word.load();
  return NO_ERROR;
}

APIRET DosCreateMuxWaitSem(const char* name, HMUX* mux, ULONG count, const SEMRECORD* records,
                           ULONG attributes) {
  return BreaksHeld(CreateMux, name, mux, count, records, attributes);
}

APIRET DosCloseMuxWaitSem(HMUX mux) { return BreaksHeld(CloseMux, mux); }

APIRET DosWaitMuxWaitSem(HMUX mux, ULONG timeoutMs, ULONG* user) {
  return BreaksHeld(WaitMux, mux, timeoutMs, user);
}

}  // namespace os2
