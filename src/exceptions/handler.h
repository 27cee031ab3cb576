// What the exception machinery offers the rest of the library, and what its
// own modules share (xrFrames, xrTraps, CtrlC).
#pragma once
#include <cstdint>

#include "qub230m/concurrency.h"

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

// The running coroutine, NIL before kernel start-up. Every entry of the
// frame protocol asks for it, so its cost is most of a protected region's:
// this is the one place to put a faster accessor of the thread layer.
inline ZRT_Coroutine* Current() { return ZRT_GetCurrent(); }

// Delivers source s (filled and locked) to the innermost armed frame of the
// current coroutine, or reports it as unhandled and ends the program.
[[noreturn]] void Dispatch(ZRT_Source* s);

// A source's lock, when it has one: the kernel's sources get theirs during
// kernel start-up, and a trap raised before that goes unlocked.
inline void Lock(ZRT_Source* s) {
  if (s->lock != 0) ZRT_LockMutex(s->lock);
}
inline void Unlock(ZRT_Source* s) {
  if (s->lock != 0) ZRT_FreeMutex(s->lock);
}

}  // namespace exc
