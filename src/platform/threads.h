// Threads: POSIX threads presented as OS/2 threads, with OS/2 thread ids,
// suspension, priorities and thread-local words.
//
// Every thread the layer knows has an OS/2 thread id (1 is the process's main
// thread). Threads made by DosCreateThread get theirs at creation; any other
// thread gets one the first time it asks for it (or takes a mutex). A thread
// that finds all ids below 4096 taken gets one above them, which serves for
// mutexes and information blocks but not for suspension.
//
// Suspension is done by a signal whose handler records the thread's
// registers and stack pointer and then waits, inside the handler, until the
// thread is resumed; the handler runs on the thread's signal stack when it
// has one. A thread blocked in a system call or a futex wait is
// suspended in place (the call resumes afterwards); the suspender takes no
// lock and calls nothing that could wait for a suspended thread.
#pragma once
#include <atomic>

#include "platform/os2.h"

namespace os2 {

// The thread function receives DosCreateThread's param; its result ends the
// thread like DosExit(EXIT_THREAD, result).
using PFNTHREAD = ULONG (*)(ULONG param);

enum : ULONG { CREATE_READY = 0, CREATE_SUSPENDED = 1, STACK_COMMITTED = 2 };

// Creates a thread that runs fn(param) on a stack of at least stackSize
// bytes. With CREATE_SUSPENDED it does not run until DosResumeThread.
// Results: 0, 8 (no memory), 87 (no fn or tid), 164 (no thread id or OS
// thread left).
APIRET DosCreateThread(TID* tid, PFNTHREAD fn, ULONG param, ULONG flags, ULONG stackSize);

// Suspensions nest: a thread runs again once every DosSuspendThread has had
// its DosResumeThread. DosSuspendThread returns once the thread has stopped.
// Results: 0, 309 (no such thread, or the calling thread itself).
APIRET DosSuspendThread(TID tid);
// Results: 0, 90 (not suspended), 309 (no such thread).
APIRET DosResumeThread(TID tid);

// Ends a thread made by DosCreateThread wherever it is (also while it is
// suspended); returns without waiting for it to end. Results: 0, 309 (no
// such thread, the caller, or a thread the layer did not make).
APIRET DosKillThread(TID tid);

// The thread part of DosExit(EXIT_THREAD, result) (which ends the process
// instead on thread 1): ends the calling thread. A thread made by
// DosCreateThread leaves through its start frame, without unwinding.
[[noreturn]] void ExitCurrentThread(ULONG result);

// Priorities. Levels are ordered by class number, then by level 0..31 in the
// class: the order in which the library maps its urgencies onto them. Linux
// nice values follow that order; regular level 0 is the process's own nice
// value, levels above it need a nice limit (RLIMIT_NICE) or privilege, and
// a level the process may not set gets the nearest one it may.
enum : ULONG { PRTYS_PROCESS = 0, PRTYS_PROCESSTREE = 1, PRTYS_THREAD = 2 };
enum : ULONG {
  PRTYC_NOCHANGE = 0, PRTYC_IDLETIME = 1, PRTYC_REGULAR = 2,
  PRTYC_TIMECRITICAL = 3, PRTYC_FOREGROUNDSERVER = 4
};
// With a class, delta is the level in that class; with PRTYC_NOCHANGE it is
// added to the current level (clamped to 0..31). id 0 is the calling thread.
// Results: 0, 304 (|delta| > 31), 307 (class above 4), 308 (a scope other
// than PRTYS_THREAD), 309 (no such thread).
APIRET DosSetPriority(ULONG scope, ULONG cls, LONG delta, ULONG id);

// Information blocks of the calling thread and the process (the fields the
// library reads). tib2_ulpri is class * 256 + level.
struct TIB2 {
  ULONG tib2_ultid;
  ULONG tib2_ulpri;
};
struct TIB {
  TIB2* tib_ptib2;
};
struct PIB {
  ULONG pib_ulpid;
  ULONG pib_ulppid;
};
// Either pointer may be null. Returns 0.
APIRET DosGetInfoBlocks(TIB** tib, PIB** pib);

// General registers of a stopped thread, in the order the kernel saves them.
struct ThreadContext {
  ULONG edi, esi, ebp, esp, ebx, edx, ecx, eax;
  ULONG eip;
};
// Registers of a suspended thread, or of the calling thread at the call.
// Results: 0, 90 (the thread is not stopped), 309 (no such thread).
APIRET DosQueryThreadContext(TID tid, ThreadContext* context);

// Thread-local words: each word has its own value on every thread, 0 on a
// new one. Unlike OS/2 the words are named by index, not by address.
// Results: 0, 8 (no words left), 87 (count 0).
constexpr ULONG kThreadWords = 8;
APIRET DosAllocThreadLocalMemory(ULONG count, ULONG* index);

struct BreakableWait;

// Per-thread state of the layer, reached without a call.
struct ThreadLocal {
  ULONG words[kThreadWords];
  void* tcb;                      // the thread's control block, NIL until known
  // Shared with the thread's own signal handler only, hence volatile.
  volatile uint32_t hold;         // > 0: suspension waits (HoldSuspension)
  volatile uint32_t pending;      // a suspension or kill arrived during a hold
  // A console break (XCPT_SIGNAL_...) that arrived where the thread could not
  // take it: inside a hold, or inside the exception machinery. It is sent
  // again to the thread when that stretch ends.
  volatile uint32_t deferredBreak;
  volatile uint32_t breakHold;    // > 0: console breaks wait (HoldBreaks)
  BreakableWait* volatile wait;   // the sleep a break may take the thread out of
};
extern __thread ThreadLocal threadLocal __attribute__((tls_model("initial-exec")));

inline ULONG ThreadLocalWord(ULONG index) { return threadLocal.words[index]; }
inline void SetThreadLocalWord(ULONG index, ULONG value) { threadLocal.words[index] = value; }

// The calling thread's OS/2 thread id; never 0.
TID CurrentThreadId();

// Between HoldSuspension and ReleaseSuspension the calling thread is not
// stopped: a suspension or kill that arrives waits until the last release.
// For short stretches in which the thread's state is inconsistent for an
// observer (a stack switch) or in which it holds a spin lock. Nests. A
// console break arriving meanwhile is deferred too (a trap raised there
// would leave the hold, and the lock, held).
void StopPendingThread();
// Sends the deferred break to the calling thread again (its own signal).
void DeliverDeferredBreak();
// A per-thread nesting count that the thread's own signal handlers read:
// raised before, and lowered after, the stretch it guards. Lower returns
// the count left.
inline void RaiseCount(volatile uint32_t& count) {
  count = count + 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}
inline uint32_t LowerCount(volatile uint32_t& count) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  uint32_t left = count - 1;
  count = left;
  return left;
}
// What the end of a hold owes: left, the hold that remains.
inline void HoldLowered(uint32_t left) {
  if (left == 0 && (threadLocal.pending | threadLocal.deferredBreak) != 0) StopPendingThread();
}
inline void HoldSuspension() { RaiseCount(threadLocal.hold); }
inline void ReleaseSuspension() { HoldLowered(LowerCount(threadLocal.hold)); }

// A lock biased towards one thread (the heap's) counts the levels its owner
// holds in the owner's hold, in units of kBiasedLevel: every reader of the
// hold sees them as a hold, and the owner sees from its hold alone whether
// it is inside. RaiseBiased returns the hold as it was; LowerBiased runs
// `onLast` first when the level is the owner's last (for the lock to mark
// itself free while the hold still stands), and then stops or takes a
// break as ReleaseSuspension does.
constexpr uint32_t kBiasedLevel = 1u << 16;
inline uint32_t RaiseBiased() {
  uint32_t was = threadLocal.hold;
  threadLocal.hold = was + kBiasedLevel;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  return was;
}
inline uint32_t BiasedLevels() { return threadLocal.hold / kBiasedLevel; }
template <class OnLast>
inline void LowerBiased(OnLast onLast) {
  uint32_t was = threadLocal.hold;
  if (was < 2 * kBiasedLevel) onLast();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  uint32_t left = was - kBiasedLevel;
  threadLocal.hold = left;
  HoldLowered(left);
}

// Between HoldBreaks and ReleaseBreaks a console break is deferred as in a
// hold, while suspension is not: for a wait whose end must not be parted
// from what follows it (a lock the thread waits for and the hold it takes
// once the lock is its own). Nests.
inline void HoldBreaks() { RaiseCount(threadLocal.breakHold); }
inline void ReleaseBreaks() {
  if (LowerCount(threadLocal.breakHold) == 0 && threadLocal.deferredBreak != 0 &&
      threadLocal.hold == 0)
    DeliverDeferredBreak();
}
// Lets one level of the break hold go without delivering a break deferred
// under it: that one comes when a hold is next let go. For code that must
// be entered before a break can end it; HoldBreaks takes the level again.
inline void LetBreaksIn() { LowerCount(threadLocal.breakHold); }

// A sleep that a console break may end for good: the thread's break hold
// is let go for it, so that a break raised there moves the thread out of
// the wait, which then never finishes. What the wait registered before it
// slept (a waiter count, a wake-up it may have been given) is undone by
// leave, which the layer's signal handler calls when an exception handler
// moves the thread elsewhere; leave runs inside that signal handler.
// Between Enter and Exit the wait is threadLocal.wait; outer is the wait
// it interrupted, if any (a wait inside a signal handler).
struct BreakableWait {
  void (*leave)(BreakableWait* self);
  BreakableWait* outer;
  // pre: one break hold, let go until Exit takes it again.
  void Enter() {
    outer = threadLocal.wait;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    threadLocal.wait = this;
    ReleaseBreaks();  // a break deferred until now is taken here, with leave in place
  }
  void Exit() {
    HoldBreaks();
    threadLocal.wait = outer;
  }
};

}  // namespace os2
