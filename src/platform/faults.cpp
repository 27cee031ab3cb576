#include "platform/faults.h"

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>

#include "platform/threads.h"

namespace os2 {

namespace {

constexpr size_t kStackBytes = 64 * 1024;  // the handler, a break handler, a rescued raise
constexpr size_t kGuardBytes = 4096;       // below the signal stack: its own overflow faults
// A page fault this close to the stack pointer means the thread's stack is exhausted.
constexpr uintptr_t kStackReach = 64 * 1024;

constexpr int kFaults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

ExceptionHandler handler;  // one for the process; atomic accesses
ULONG focus;               // calls of DosSetSignalExceptionFocus(1) not yet undone

// Lowest byte of the calling thread's signal stack, NIL when it has none.
// Initial-exec: the signal handler must not be the first to touch it.
thread_local char* ownStack __attribute__((tls_model("initial-exec")));

pthread_once_t setupOnce = PTHREAD_ONCE_INIT;
pthread_key_t stackKey;  // the mapping of each thread's signal stack, freed at its end
APIRET setupResult;

void OnSignal(int sig, siginfo_t* info, void* raw);

APIRET Catch(int sig, int extraFlags) {
  struct sigaction a{};
  a.sa_sigaction = OnSignal;
  a.sa_flags = SA_SIGINFO | SA_ONSTACK | extraFlags;
  // Nothing asynchronous (a break, a suspension for the collector) comes
  // between the description of an event and the thread's resumption; a
  // fault inside the handler itself is still delivered.
  sigfillset(&a.sa_mask);
  for (int f : kFaults) sigdelset(&a.sa_mask, f);
  return sigaction(sig, &a, nullptr) == 0 ? NO_ERROR : LastError();
}

APIRET Release(int sig) {
  struct sigaction a{};
  a.sa_handler = SIG_DFL;
  sigemptyset(&a.sa_mask);
  return sigaction(sig, &a, nullptr) == 0 ? NO_ERROR : LastError();
}

void ReleaseStack(void* mapping) {
  char* base = static_cast<char*>(mapping) + kGuardBytes;
  if (OnSignalStack(__builtin_frame_address(0))) return;  // ending while rescued: it stays, unused
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == base) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  }
  ownStack = nullptr;
  munmap(mapping, kGuardBytes + kStackBytes);
}

void Setup() {
  if (pthread_key_create(&stackKey, ReleaseStack) != 0) {
    setupResult = ERROR_NOT_ENOUGH_MEMORY;
    return;
  }
  for (int sig : kFaults)
    if (setupResult == NO_ERROR) setupResult = Catch(sig, 0);
}

APIRET MakeSignalStack() {
  void* p = mmap(nullptr, kGuardBytes + kStackBytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (p == MAP_FAILED) return ERROR_NOT_ENOUGH_MEMORY;
  mprotect(p, kGuardBytes, PROT_NONE);
  stack_t ss{};
  ss.ss_sp = static_cast<char*>(p) + kGuardBytes;
  ss.ss_size = kStackBytes;
  if (sigaltstack(&ss, nullptr) != 0 || pthread_setspecific(stackKey, p) != 0) {
    APIRET rc = LastError();
    munmap(p, kGuardBytes + kStackBytes);
    return rc;
  }
  ownStack = static_cast<char*>(ss.ss_sp);
  return NO_ERROR;
}

// --- Describing a signal as an OS/2 exception -----------------------------

constexpr ULONG kInvalid = 0x01, kDenormal = 0x02, kUnderflow = 0x10, kStackFault = 0x40;

ULONG UnmaskedFpuFlags(const ucontext_t* uc) {
  const _libc_fpstate* fp = uc->uc_mcontext.fpregs;
  return fp ? ULONG(fp->sw & ~fp->cw & 0x3F) | ULONG(fp->sw & kStackFault) : 0;
}

ULONG ArithmeticFault(int code, ULONG fpuFlags) {
  switch (code) {
    case FPE_INTDIV: return XCPT_INTEGER_DIVIDE_BY_ZERO;
    case FPE_INTOVF: return XCPT_INTEGER_OVERFLOW;
    case FPE_FLTDIV: return XCPT_FLOAT_DIVIDE_BY_ZERO;
    case FPE_FLTOVF: return XCPT_FLOAT_OVERFLOW;
    case FPE_FLTRES: return XCPT_FLOAT_INEXACT_RESULT;
    case FPE_FLTUND:  // the kernel reports a denormal operand as underflow
      return (fpuFlags & (kDenormal | kUnderflow)) == kDenormal ? XCPT_FLOAT_DENORMAL_OPERAND
                                                                : XCPT_FLOAT_UNDERFLOW;
    case FPE_FLTINV:
      return (fpuFlags & (kInvalid | kStackFault)) == (kInvalid | kStackFault)
                 ? XCPT_FLOAT_STACK_CHECK
                 : XCPT_FLOAT_INVALID_OPERATION;
    default: return 0;
  }
}

enum : int { kTrapOverflow = 4, kTrapBound = 5, kTrapPageFault = 14 };

void SegmentFault(const siginfo_t* info, const ucontext_t* uc, ExceptionReport* r) {
  const greg_t* g = uc->uc_mcontext.gregs;
  if (g[REG_TRAPNO] == kTrapOverflow) {  // INTO
    r->number = XCPT_INTEGER_OVERFLOW;
  } else if (g[REG_TRAPNO] == kTrapBound) {  // BOUND
    r->number = XCPT_ARRAY_BOUNDS_EXCEEDED;
  } else {
    r->number = XCPT_ACCESS_VIOLATION;
    r->parameterCount = 2;
    if (g[REG_TRAPNO] == kTrapPageFault)
      r->info[0] = (g[REG_ERR] & 2) ? XCPT_WRITE_ACCESS : XCPT_READ_ACCESS;
    r->info[1] = ULONG(reinterpret_cast<uintptr_t>(info->si_addr));
  }
}

// FALSE for what is no processor event: fault signals sent by a process.
bool Describe(int sig, const siginfo_t* info, const ucontext_t* uc, ExceptionReport* r) {
  r->address = ULONG(uc->uc_mcontext.gregs[REG_EIP]);
  if (sig == SIGINT || sig == SIGQUIT) {
    r->number = XCPT_SIGNAL;
    r->parameterCount = 1;
    r->info[0] = sig == SIGINT ? XCPT_SIGNAL_INTR : XCPT_SIGNAL_BREAK;
    return true;
  }
  if (info->si_code <= 0) return false;
  switch (sig) {
    case SIGSEGV: SegmentFault(info, uc, r); break;
    case SIGBUS:
      r->number = XCPT_ACCESS_VIOLATION;
      r->parameterCount = 2;
      r->info[1] = ULONG(reinterpret_cast<uintptr_t>(info->si_addr));
      break;
    case SIGFPE: r->number = ArithmeticFault(info->si_code, UnmaskedFpuFlags(uc)); break;
    case SIGILL: r->number = XCPT_ILLEGAL_INSTRUCTION; break;
  }
  return r->number != 0;
}

bool StackExhausted(int sig, const siginfo_t* info, const ucontext_t* uc) {
  if (sig != SIGSEGV || (info->si_code != SEGV_MAPERR && info->si_code != SEGV_ACCERR)) return false;
  uintptr_t sp = uintptr_t(uc->uc_mcontext.gregs[REG_ESP]);
  uintptr_t addr = reinterpret_cast<uintptr_t>(info->si_addr);
  return addr + kStackReach > sp && addr < sp + kStackReach;
}

// --- The context record ---------------------------------------------------

void Capture(const ucontext_t* uc, ContextRecord* c) {
  const greg_t* g = uc->uc_mcontext.gregs;
  c->flags = CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_SEGMENTS;
  c->gs = ULONG(g[REG_GS]), c->fs = ULONG(g[REG_FS]), c->es = ULONG(g[REG_ES]);
  c->ds = ULONG(g[REG_DS]), c->cs = ULONG(g[REG_CS]), c->ss = ULONG(g[REG_SS]);
  c->edi = ULONG(g[REG_EDI]), c->esi = ULONG(g[REG_ESI]), c->eax = ULONG(g[REG_EAX]);
  c->ebx = ULONG(g[REG_EBX]), c->ecx = ULONG(g[REG_ECX]), c->edx = ULONG(g[REG_EDX]);
  c->ebp = ULONG(g[REG_EBP]), c->eip = ULONG(g[REG_EIP]), c->eflags = ULONG(g[REG_EFL]);
  c->esp = ULONG(g[REG_ESP]);
  if (const _libc_fpstate* fp = uc->uc_mcontext.fpregs) {
    c->flags |= CONTEXT_FLOATING_POINT;
    c->fpuControl = ULONG(fp->cw), c->fpuStatus = ULONG(fp->sw), c->fpuTag = ULONG(fp->tag);
    c->fpuIp = ULONG(fp->ipoff), c->fpuCs = ULONG(fp->cssel);
    c->fpuData = ULONG(fp->dataoff), c->fpuDs = ULONG(fp->datasel);
  }
}

// The kernel takes the x87 state of a 32-bit signal frame from its legacy
// part, the words edited here; the stack pointer from the esp word.
void Apply(const ContextRecord& c, ucontext_t* uc) {
  greg_t* g = uc->uc_mcontext.gregs;
  g[REG_EDI] = greg_t(c.edi), g[REG_ESI] = greg_t(c.esi), g[REG_EAX] = greg_t(c.eax);
  g[REG_EBX] = greg_t(c.ebx), g[REG_ECX] = greg_t(c.ecx), g[REG_EDX] = greg_t(c.edx);
  g[REG_EBP] = greg_t(c.ebp), g[REG_EIP] = greg_t(c.eip), g[REG_EFL] = greg_t(c.eflags);
  g[REG_ESP] = greg_t(c.esp);
  if (_libc_fpstate* fp = uc->uc_mcontext.fpregs) {
    fp->cw = c.fpuControl, fp->sw = c.fpuStatus, fp->tag = c.fpuTag;
    fp->ipoff = c.fpuIp, fp->cssel = c.fpuCs, fp->dataoff = c.fpuData, fp->datasel = c.fpuDs;
  }
}

// The system's treatment: the signal's default action, taken as soon as
// this handler returns (the signal is blocked until then).
void LeaveToSystem(int sig) {
  Release(sig);
  raise(sig);
}

// The thread is moved out of its wait, which never finishes.
void Leave(BreakableWait* wait) {
  threadLocal.wait = wait->outer;
  wait->leave(wait);
}

void OnSignal(int sig, siginfo_t* info, void* raw) {
  auto* uc = static_cast<ucontext_t*>(raw);
  int savedErrno = errno;
  ExceptionReport report{};
  ContextRecord context{};
  bool exhausted = StackExhausted(sig, info, uc);
  ExceptionHandler h = __atomic_load_n(&handler, __ATOMIC_ACQUIRE);
  // An exhausted signal stack leaves nowhere to resume.
  bool resumable = !exhausted || (ownStack && !OnSignalStack(reinterpret_cast<void*>(
                                                   uintptr_t(uc->uc_mcontext.gregs[REG_ESP]))));
  if (h && resumable && Describe(sig, info, uc, &report)) {
    Capture(uc, &context);
    BreakableWait* wait = threadLocal.wait;  // a wait inside h is undone by h's own
    ULONG interrupted = context.eip;
    if (h(&report, &context) == XCPT_CONTINUE_EXECUTION) {
      if (exhausted) context.esp = ULONG(reinterpret_cast<uintptr_t>(ownStack + kStackBytes));
      if (wait != nullptr && context.eip != interrupted) Leave(wait);
      Apply(context, uc);
      errno = savedErrno;
      return;
    }
  }
  LeaveToSystem(sig);
  errno = savedErrno;
}

}  // namespace

APIRET DosSetExceptionHandler(ExceptionHandler h) {
  if (h == nullptr) return ERROR_INVALID_PARAMETER;
  __atomic_store_n(&handler, h, __ATOMIC_RELEASE);
  pthread_once(&setupOnce, Setup);
  if (setupResult != NO_ERROR) return setupResult;
  return ownStack ? NO_ERROR : MakeSignalStack();
}

APIRET DosSetSignalExceptionFocus(BOOL32 on, ULONG* times) {
  if (on > 1) return ERROR_INVALID_PARAMETER;
  ULONG n = on ? __atomic_add_fetch(&focus, 1, __ATOMIC_SEQ_CST) : __atomic_load_n(&focus, __ATOMIC_SEQ_CST);
  if (!on && n > 0) n = __atomic_sub_fetch(&focus, 1, __ATOMIC_SEQ_CST);
  APIRET rc = NO_ERROR;
  if (on && n == 1) {
    rc = Catch(SIGINT, SA_RESTART);
    if (rc == NO_ERROR) rc = Catch(SIGQUIT, SA_RESTART);
  } else if (!on && n == 0) {
    rc = Release(SIGINT);
    if (rc == NO_ERROR) rc = Release(SIGQUIT);
  }
  if (times) *times = n;
  return rc;
}

APIRET RaiseSignalException(ULONG signal) {
  int sig = signal == XCPT_SIGNAL_INTR ? SIGINT : signal == XCPT_SIGNAL_BREAK ? SIGQUIT : 0;
  if (sig == 0) return ERROR_INVALID_PARAMETER;
  int err = pthread_kill(pthread_self(), sig);
  return err == 0 ? NO_ERROR : FromErrno(err);
}

bool OnSignalStack(const void* address) {
  auto a = reinterpret_cast<uintptr_t>(address);
  auto base = reinterpret_cast<uintptr_t>(ownStack);
  return base != 0 && a >= base && a < base + kStackBytes;
}

}  // namespace os2
