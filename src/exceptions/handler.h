// What the exception machinery offers the rest of the library, and what its
// own modules share (xrFrames, xrTraps, CtrlC).
#pragma once
#include <atomic>
#include <cstdint>

#include "concurrency/threads.h"
#include "platform/threads.h"
#include "qub230m/concurrency.h"

// Hidden names of exported entries, called inside the library without the
// PLT (declared hidden, so that the caller needs no GOT pointer for them).
#define EXC_HIDDEN __attribute__((visibility("hidden")))
extern "C" {
EXC_HIDDEN [[noreturn]] void exc_longjmp(ZRT_JmpBuf* buffer, int32_t value);  // ZRT_longjmp
EXC_HIDDEN [[noreturn]] void exc_doRaise(ZRT_Source* source);                 // ZRT_doRaise
EXC_HIDDEN [[noreturn]] void exc_TrapF(uint32_t n);                           // ZRT_TRAP_F
// ZRT_XREMOVE's cases other than a frame that holds no exception (xrFrames):
// f, the head frame of the running coroutine c, in EAX and EDX.
EXC_HIDDEN __attribute__((regparm(2), hot)) void exc_RemoveHolding(ZRT_Frame* f, ZRT_Coroutine* c);
}
#undef EXC_HIDDEN

namespace exc {

// Installs the fault handling of the calling thread: processor faults on it
// become traps. Called by ZRT_xStart for the main thread and by the start
// routine of every thread the library makes. Returns 0 or an OS/2 code.
uint32_t InstallThreadHandler();

// Runs proc inside an exception frame. Returns FALSE when proc ends
// normally. When it raises, passOn (when not NIL) is asked before the frame
// is removed: TRUE hands the exception on to the enclosing context (no
// return); otherwise the exception ends there, its source's lock is released
// and the result is TRUE.
bool Protect(ZRT_PROC proc, bool (*passOn)());

// The source of the current exception: the head frame's source while that
// frame is handling; NIL when no exception is current.
ZRT_Source* CurrentSource();

// Raises exception 14 (exException) of the run-time source with message:
// the misuse of an exception query.
[[noreturn]] void Misuse(const char* message);

// --- Inside the subsystem -------------------------------------------------

// The running coroutine, NIL before kernel start-up and on a thread that was
// never registered. Every entry of the frame protocol asks for it, so it is
// read without a call.
inline ZRT_Coroutine* Current() { return threads::Current(); }

// Per-thread state of the machinery; initial-exec, because the fault handler
// reads it inside a signal handler.
//
// busy is set from before a raise takes its source's lock, or a removal or
// retry starts to give a count back, until the count has been handed to a
// frame or given back (Enter .. Leave). A console break that arrives then
// must not raise trap 21 at the instruction it interrupted: the lock's own
// state, the count and the chain would part (a count held by nobody, or a
// raise that waits for a lock its own thread is taking). It is deferred in
// the thread layer's deferredBreak instead (as breaks inside a suspension
// hold are), and Leave delivers it again.
struct ThreadState {
  volatile uint32_t busy;
  bool reporting;                  // an unhandled exception is being reported
};
extern __thread ThreadState threadState __attribute__((tls_model("initial-exec")));

// A mark, not a count: a raise that starts inside the machinery (a failed
// lock becomes trap 19) abandons the work it interrupted, and its own
// Leave ends both.
__attribute__((always_inline)) inline void Enter() {
  threadState.busy = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}
__attribute__((always_inline)) inline void Leave() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  threadState.busy = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (os2::threadLocal.deferredBreak != 0 && os2::threadLocal.hold == 0)
    os2::DeliverDeferredBreak();
}

// f can take the exception being raised: armed, its jump buffer filled.
inline bool Takes(const ZRT_Frame* f) {
  return f->state == ZRT_FRAME_ARMED && f->jmpbuf.esp != 0;
}

// Hands s to f, the head frame, which takes it, and resumes f's ZRT_setjmp
// with 2. pre: Enter.
[[noreturn]] __attribute__((always_inline)) inline void Deliver(ZRT_Frame* f, ZRT_Source* s) {
  f->source = s;
  f->state = ZRT_FRAME_HANDLING;
  Leave();
  exc_longjmp(&f->jmpbuf, 2);
}

// Delivers source s (filled and locked) to the innermost armed frame of the
// current coroutine, or reports it as unhandled and ends the program.
// DispatchAll passes over the frames that do not take it; Dispatch delivers
// inline when the head frame takes it, the usual case. pre: Enter.
[[noreturn]] void DispatchAll(ZRT_Source* s);
[[noreturn]] __attribute__((always_inline)) inline void Dispatch(ZRT_Source* s) {
  ZRT_Coroutine* c = Current();
  ZRT_Frame* f = c != nullptr ? c->frameHead : nullptr;
  if (f != nullptr && Takes(f)) Deliver(f, s);
  DispatchAll(s);
}

// The unhandled-exception report of s, then the end of the program.
[[noreturn]] void Unhandled(ZRT_Source* s);

// One count of a source's lock, taken or given back through the OS layer's
// inline mutex paths (not through ZRT_LockMutex, whose failure raises
// through the run-time source: a failure of that source's own lock would
// recurse). The run-time source's lock, which every trap takes, is found
// once (ZRT_init_exceptions); the kernel's sources get their locks during
// kernel start-up, and a trap raised before that goes unlocked. FALSE when
// the OS layer refused.
extern uint32_t rtsLock;
extern threads::MutexRef rtsMutex;
inline threads::MutexRef MutexOf(const ZRT_Source* s) {
  return s->lock == rtsLock ? rtsMutex : threads::FindMutex(s->lock);
}
// A source without a lock is one of the kernel's before start-up.
__attribute__((always_inline)) inline bool Lock(ZRT_Source* s) {
  if (__builtin_expect(s->lock == 0, 0)) return true;
  threads::MutexRef m = MutexOf(s);
  return m != nullptr && threads::EnterMutex(m, threads::Me()) == 0;
}
__attribute__((always_inline)) inline bool Unlock(ZRT_Source* s) {
  if (__builtin_expect(s->lock == 0, 0)) return true;
  threads::MutexRef m = MutexOf(s);
  return m != nullptr && threads::ExitMutex(m, threads::Me()) == 0;
}

}  // namespace exc

