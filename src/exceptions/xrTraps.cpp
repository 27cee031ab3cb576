// xrTraps: traps, assertions and the two kernel exception sources; the
// handler that turns processor faults and console breaks into traps.
//
// A trap is an exception of the run-time source whose number is the trap
// number; an assertion one of the assertion source whose number is its
// code. Both sources are static records, their locks made at kernel
// start-up (ZRT_init_exceptions). Every raise first hands the call history
// the address of the raiser's return address (so the library is built with
// frame pointers), then locks and fills the source, then dispatches.
//
// Faults and breaks arrive through the platform's exception handler on the
// faulting thread. The handler maps the event to a trap number and edits the
// interrupted context so that the thread resumes in ZRT_TrapFJump (faults)
// or at the register entry of ZRT_TRAP_BREAK (breaks) on its own stack; the
// trap is then raised as if called from the faulting instruction, so the
// history begins there. The interrupted code never goes on, so what it left
// in the x87 registers and the direction flag is cleared with it. A break
// that arrives while the thread is inside the machinery (exc::Enter) is put
// off until it leaves. Linux has no 16-bit stacks, so the context's
// addresses are flat as they stand.
#include <cstring>

#include "exceptions/handler.h"
#include "kernel/startup.h"
#include "platform/faults.h"
#include "qub230m/concurrency.h"
#include "qub230m/kernel.h"

// Register entries in xrTraps.S (hidden names, reached without the PLT).
extern "C" {
void exc_TrapFJump();  // ZRT_TrapFJump
void exc_BreakJump();  // ZRT_TRAP_BREAK with EAX = faulting address, EDX = stack pointer
void exc_RaiseJump();  // dispatches the source in EAX as if from the address in EDX
}

namespace {

ZRT_Source rtsSource;
ZRT_Source assertSource;

// Texts of traps 0..22, each padded with NULs to one size so that it is
// copied as a whole (the message buffer is larger); "" is "TRAP(n)".
constexpr uint32_t kTextWords = 9;
constexpr uint32_t kTextSize = kTextWords * 4;
constexpr char kTrapTexts[][kTextSize] = {
    "invalid index", "expression out of bounds", "invalid case in CASE statement",
    "invalid location", "function without RETURN statement", "whole overflow",
    "zero or negative divisor", "real overflow", "float division by zero", "complex overflow",
    "complex division by zero", "protection error", "SYSTEM exception", "COROUTINE exception",
    "EXCEPTIONS exception", "", "ASSERT", "type guard check", "out of heap space",
    "RTS internal error", "invalid type cast", "USER BREAK", "call to unloaded DLL",
};
constexpr uint32_t kTrapCount = sizeof kTrapTexts / sizeof kTrapTexts[0];

// prefix, the unsigned decimal of n, ")" and NUL.
void Numbered(char* out, const char* prefix, uint32_t n) {
  uint32_t pos = static_cast<uint32_t>(std::strlen(prefix));
  std::memcpy(out, prefix, pos);
  ZRT_DecToStr(out, &pos, n);
  out[pos++] = ')';
  out[pos] = 0;
}

// Word by word, each word stored as soon as it is loaded: for a copy this
// short a string instruction costs more than the copy itself.
__attribute__((always_inline)) inline void TrapText(uint32_t n, char* out) {
  if (n >= kTrapCount || kTrapTexts[n][0] == 0) return Numbered(out, "TRAP(", n);
  using Word = uint32_t __attribute__((may_alias, aligned(1)));
  const Word* from = reinterpret_cast<const Word*>(kTrapTexts[n]);
  Word* to = reinterpret_cast<Word*>(out);
#pragma GCC unroll 9
  for (uint32_t i = 0; i < kTextWords; ++i) {
    to[i] = from[i];
    asm volatile("" ::: "memory");
  }
}

// The signal stack is not the coroutine's: a raise rescued onto it (stack
// overflow) or made inside a break handler has no history to scan.
__attribute__((noinline)) void ScanHistory(void* returnSlot, ZRT_BOOLEAN isTrap) {
  if (os2::OnSignalStack(returnSlot)) return;
  ZRT_Coroutine* c = exc::Current();
  ZRT_scanStackHistory(returnSlot, c != nullptr ? c->stackBottom : 0, isTrap);
}

// Nothing to do while history is off, the usual case.
inline void RecordHistory(void* returnSlot, ZRT_BOOLEAN isTrap) {
  if (ZRT_stkScan != nullptr) ScanHistory(returnSlot, isTrap);
}

// The run-time source's own lock failed: trap 19 cannot be raised through
// it either, and no frame could be given a count of it. Reported without it.
[[noreturn]] void RtsLockFailed() {
  TrapText(ZRT_TRAP_INTERNAL, rtsSource.message);
  rtsSource.number = ZRT_TRAP_INTERNAL;
  exc::Unhandled(&rtsSource);
}

// isTrap: the address in *returnSlot is the trap location itself. Inline in
// each entry, which then makes one frame and reads the GOT once.
[[noreturn]] __attribute__((always_inline)) inline void RaiseTrap(uint32_t n, void* returnSlot, ZRT_BOOLEAN isTrap) {
  RecordHistory(returnSlot, isTrap);
  exc::Enter();
  if (!exc::Lock(&rtsSource)) RtsLockFailed();
  TrapText(n, rtsSource.message);
  rtsSource.number = n;
  exc::Dispatch(&rtsSource);
}

// --- Faults and breaks ----------------------------------------------------

int32_t TrapOf(os2::ULONG xcpt) {
  switch (xcpt) {
    case os2::XCPT_FLOAT_DIVIDE_BY_ZERO: return ZRT_realDivException;
    case os2::XCPT_FLOAT_DENORMAL_OPERAND:
    case os2::XCPT_FLOAT_INEXACT_RESULT:
    case os2::XCPT_FLOAT_INVALID_OPERATION:
    case os2::XCPT_FLOAT_OVERFLOW:
    case os2::XCPT_FLOAT_STACK_CHECK:
    case os2::XCPT_FLOAT_UNDERFLOW: return ZRT_realValueException;
    case os2::XCPT_INTEGER_DIVIDE_BY_ZERO: return ZRT_wholeDivException;
    case os2::XCPT_INTEGER_OVERFLOW: return ZRT_wholeValueException;
    case os2::XCPT_ARRAY_BOUNDS_EXCEEDED: return ZRT_indexException;
    case os2::XCPT_ACCESS_VIOLATION: return ZRT_invalidLocation;
    default: return -1;
  }
}

bool IsBreak(const os2::ExceptionReport* r) {
  return r->number == os2::XCPT_SIGNAL && r->parameterCount >= 1 &&
         (r->info[0] == os2::XCPT_SIGNAL_INTR || r->info[0] == os2::XCPT_SIGNAL_BREAK);
}

os2::ULONG EntryAddress(void (*entry)()) {
  return static_cast<os2::ULONG>(reinterpret_cast<uintptr_t>(entry));
}

// Calls the break handler in a frame of its own. An exception it raises
// must not leave the signal handler by a jump, which would keep the
// thread's signals blocked: it is taken over, lock count included, into
// *raised and raised again where the thread was interrupted. The count is
// in transit until then (exc::Enter; the raise's dispatch leaves).
bool AskBreakHandler(kernel::BreakHandler h, ZRT_Source** raised) {
  ZRT_Frame f;
  ZRT_XInitHandler(&f);
  bool goOn = false;
  if (ZRT_setjmp(&f.jmpbuf) < 2) {
    goOn = h();
    ZRT_XOFF();
  } else {
    exc::Enter();
    *raised = f.source;
    f.source = nullptr;
  }
  ZRT_XREMOVE();
  return goOn;
}

constexpr os2::ULONG kDirectionFlag = 0x400;

// The interrupted code does not go on: the x87 registers it had loaded are
// marked empty (status flags and top cleared, the control word kept) and
// the direction flag it may have set is cleared, whether or not the unit was
// ever set up (ZRT_InitFPP), so that neither reaches the trap's handler.
void Abandon(os2::ContextRecord* c) {
  c->eflags &= ~kDirectionFlag;
  if (!(c->flags & os2::CONTEXT_FLOATING_POINT)) return;
  c->fpuStatus &= 0xC700;
  c->fpuTag = 0xFFFF;
}

// A break handler that answers TRUE lets the interrupted code go on;
// otherwise trap 21 is raised on the interrupted stack. Inside the
// machinery the break waits (the interrupted code goes on until it leaves),
// and so it does on a thread on its way to a suspension that reached it in
// a hold (pending: it stops, then takes the break).
os2::ULONG Break(const os2::ExceptionReport* r, os2::ContextRecord* c) {
  if (!(c->flags & os2::CONTEXT_CONTROL)) return os2::XCPT_CONTINUE_SEARCH;
  if (exc::threadState.busy ||
      (os2::threadLocal.hold | os2::threadLocal.breakHold | os2::threadLocal.pending) != 0) {
    os2::threadLocal.deferredBreak = r->info[0];
    return os2::XCPT_CONTINUE_EXECUTION;
  }
  os2::threadLocal.deferredBreak = 0;  // this break stands for one deferred
  kernel::BreakHandler h = __atomic_load_n(&kernel::startup.breakHandler, __ATOMIC_ACQUIRE);
  ZRT_Source* raised = nullptr;
  if (h != nullptr && AskBreakHandler(h, &raised)) return os2::XCPT_CONTINUE_EXECUTION;
  Abandon(c);
  c->eax = raised != nullptr ? static_cast<os2::ULONG>(reinterpret_cast<uintptr_t>(raised)) : c->eip;
  c->edx = raised != nullptr ? c->eip : c->esp;
  c->eip = EntryAddress(raised != nullptr ? exc_RaiseJump : exc_BreakJump);
  return os2::XCPT_CONTINUE_EXECUTION;
}

// The x87 unit raised n: its exceptions masked as in the standard control
// word (0332H), so that resuming does not fault again; precision and
// rounding are kept. 32H, not 30H: 30H would leave the denormal-operand
// exception unmasked, which ZRT_ClearFPP does not repair when the unit was
// never set up. The faulting instruction is the one the unit recorded.
os2::ULONG FpuFaultAddress(os2::ContextRecord* c) {
  c->fpuControl = (c->fpuControl & 0xFFC0) | 0x32;
  return c->fpuIp;
}

os2::ULONG Handler(os2::ExceptionReport* r, os2::ContextRecord* c) {
  if (IsBreak(r)) return Break(r, c);
  int32_t n = TrapOf(r->number);
  if (n < 0) return os2::XCPT_CONTINUE_SEARCH;
  os2::ULONG where;
  bool fpu = n == ZRT_realValueException || n == ZRT_realDivException;
  if (fpu && (c->flags & os2::CONTEXT_FLOATING_POINT)) where = FpuFaultAddress(c);
  else if (c->flags & os2::CONTEXT_CONTROL) where = c->eip;
  else return os2::XCPT_CONTINUE_SEARCH;
  Abandon(c);
  c->eax = static_cast<os2::ULONG>(n);
  c->edx = where;
  c->eip = EntryAddress(exc_TrapFJump);
  return os2::XCPT_CONTINUE_EXECUTION;
}

}  // namespace

#define RETURN_SLOT (static_cast<void**>(__builtin_frame_address(0)) + 1)
// Hot: a routine that never returns would otherwise be compiled as if it
// were never called (for size, its lock path out of line).
#define ENTRY extern "C" __attribute__((noinline, hot))

namespace exc {

uint32_t rtsLock;
threads::MutexRef rtsMutex;

uint32_t InstallThreadHandler() { return os2::DosSetExceptionHandler(Handler); }

}  // namespace exc

ENTRY void ZRT_TRAP_F(uint32_t n) { RaiseTrap(n, RETURN_SLOT, 0); }
ENTRY void ZRT_TRAP_G(uint32_t n) { RaiseTrap(n, RETURN_SLOT, 1); }
ENTRY void ZRT_TRAP_INDEX(void) { RaiseTrap(ZRT_indexException, RETURN_SLOT, 1); }
ENTRY void ZRT_TRAP_RANGE(void) { RaiseTrap(ZRT_rangeException, RETURN_SLOT, 1); }
ENTRY void ZRT_TRAP_NIL(void) { RaiseTrap(ZRT_invalidLocation, RETURN_SLOT, 1); }
ENTRY void ZRT_TRAP_OVERFL(void) { RaiseTrap(ZRT_wholeValueException, RETURN_SLOT, 1); }
ENTRY void ZRT_TRAP_DIV(void) { RaiseTrap(ZRT_wholeDivException, RETURN_SLOT, 1); }

// Entered from xrTraps.S with a frame that looks like a call from the
// faulting instruction.
ENTRY [[noreturn]] void exc_FaultTrap(uint32_t n) {
  ZRT_ClearFPP();
  RaiseTrap(n, RETURN_SLOT, 1);
}
// Entered from xrTraps.S with an exception taken over from a break
// handler: its history was not recorded (signal stack), its lock is held
// (and the thread busy since).
ENTRY [[noreturn]] void exc_Redispatch(ZRT_Source* s) { exc::Dispatch(s); }

ENTRY void ZRT_ASSERT_F(uint32_t code) {
  RecordHistory(RETURN_SLOT, 0);
  exc::Enter();
  if (!exc::Lock(&assertSource)) RaiseTrap(ZRT_TRAP_INTERNAL, RETURN_SLOT, 0);
  Numbered(assertSource.message, "ASSERT(FALSE, ", code);
  assertSource.number = code;
  exc::Dispatch(&assertSource);
}

// pre: the caller holds the source's lock; EXCEPTIONS.RAISE is busy since
// before it took it.
ENTRY void ZRT_doRaise(ZRT_Source* source) {
  RecordHistory(RETURN_SLOT, 0);
  exc::Enter();
  exc::Dispatch(source);
}

// Entries under names that the library reaches without the PLT.
extern "C" [[noreturn]] void exc_TrapG(uint32_t n) __attribute__((hot, alias("ZRT_TRAP_G")));
extern "C" [[noreturn]] void exc_TrapF(uint32_t n) __attribute__((hot, alias("ZRT_TRAP_F")));
extern "C" [[noreturn]] void exc_doRaise(ZRT_Source* s) __attribute__((hot, alias("ZRT_doRaise")));

extern "C" {

ZRT_Source* ZRT_rtsSource = &rtsSource;
ZRT_Source* ZRT_assertSrc = &assertSource;

void ZRT_init_exceptions(void) {
  ZRT_Source* sources[] = {&rtsSource, &assertSource};
  for (ZRT_Source* s : sources) {
    s->number = 0;
    s->message[0] = 0;
    uint32_t lock = s->lock;
    if (lock == 0) ZRT_NewMutex(&lock);
    s->lock = lock;
  }
  exc::rtsMutex = threads::FindMutex(rtsSource.lock);
  exc::rtsLock = rtsSource.lock;
}

ZRT_BreakHandler ZRT_SetBreakHandler(ZRT_BreakHandler handler) {
  return __atomic_exchange_n(&kernel::startup.breakHandler, handler, __ATOMIC_ACQ_REL);
}

}  // extern "C"
