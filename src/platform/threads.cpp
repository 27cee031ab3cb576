// Threads on POSIX threads.
//
// Data: one control block (Tcb) per OS/2 thread id, in a fixed table indexed
// by the id. A block is reused, in place, when its thread has ended; ids are
// handed out round-robin so that a freed id is not reused at once.
//
// Each block's state word drives suspension, kills and the end of the thread:
//   bits 0..15  suspend count (DosSuspendThread minus DosResumeThread)
//   kStopped    the thread is parked and will not move until count == 0
//   kKill       DosKillThread asked it to end
//   kLive       the slot belongs to a thread that has not ended (a zero word
//               is a free slot, so the table needs no initialisation)
// Invariants: kStopped is set only by the thread itself and only while
// count > 0; it is cleared only by the thread, by a compare-and-swap that
// also sees count == 0. kLive is cleared only by the thread, when count == 0
// or kKill is set, so a suspender that raised the count from 0 is sure to
// find the thread alive when it sends the signal.
//
// Suspending: the suspender raises the count; the one that raises it from 0
// signals the thread; every suspender then waits until kStopped (or the end).
// The signal handler saves the interrupted registers into the block, sets
// kStopped and sleeps on the state word until the count is 0 again (with
// every asynchronous signal held back, as in every other place where a
// thread stops: a console break waits until it runs again). Resuming
// lowers the count and wakes the sleeper when it reaches 0. The suspender
// takes no lock and calls no library routine, so a suspended thread that
// holds a C library lock, a mutex semaphore or the id table's lock cannot
// block it; only raw system calls and atomics are used on that path.
#include "platform/threads.h"

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include "platform/faults.h"
#include "platform/sync.h"

namespace os2 {

__thread ThreadLocal threadLocal;

namespace {

constexpr ULONG kMaxThreads = 4096;
constexpr uint32_t kCountMask = 0xFFFF;
constexpr uint32_t kStopped = 1u << 16;
constexpr uint32_t kKill = 1u << 17;
constexpr uint32_t kLive = 1u << 18;

#if defined(__SANITIZE_ADDRESS__)
constexpr ULONG kMinStack = 512 * 1024;  // instrumented frames are several times larger
#else
constexpr ULONG kMinStack = 64 * 1024;
#endif

struct Tcb {
  futex::Word state;
  futex::Word ktid;       // kernel thread id, 0 until the thread runs
  TID tid;
  bool adopted;           // not made by DosCreateThread: cannot be killed
  PFNTHREAD fn;
  ULONG param;
  sigset_t runMask;       // the creator's signal mask, suspension allowed
  sigjmp_buf exitPoint;   // where DosExit and kills leave the thread
  ThreadContext context;  // valid while kStopped
  TIB tib;
  TIB2 tib2;
};

constinit Tcb table[kMaxThreads];   // index = thread id; 0 is never used
SpinLock tableLock;
TID nextTid = 2;          // 1 belongs to the main thread
int suspendSignal;
// Every signal but the synchronous ones, which report faults and must
// reach their handlers: what a stopped thread holds back until it runs
// again (a console break taken there would run the thread's exception
// handling while it counts as stopped).
sigset_t asyncSignals;
int baseNice;
pthread_key_t exitKey;
PIB pib;

Tcb* Self() { return static_cast<Tcb*>(threadLocal.tcb); }

uint32_t Count(uint32_t s) { return s & kCountMask; }


// pre: table locked. Makes slot tid a live thread's block; ktid is 0 for a
// thread that does not run yet. Everything else is written before the slot
// is published as live.
Tcb* Claim(TID tid, uint32_t count, bool adopted, uint32_t ktid) {
  Tcb* t = &table[tid];
  t->tid = tid;
  t->adopted = adopted;
  t->ktid.store(ktid, std::memory_order_relaxed);
  t->tib2 = {tid, PRTYC_REGULAR << 8};
  t->tib.tib_ptib2 = &t->tib2;
  t->state.store(kLive | count, std::memory_order_release);
  return t;
}

// pre: table locked. The next free id after the last one handed out.
TID FreeId() {
  for (ULONG tries = 0; tries < kMaxThreads - 2; ++tries) {
    TID tid = nextTid;
    nextTid = nextTid + 1 < kMaxThreads ? nextTid + 1 : 2;
    if (!(table[tid].state.load(std::memory_order_acquire) & kLive)) return tid;
  }
  return 0;
}

// ---- Stopping --------------------------------------------------------------

__attribute__((noinline)) void CaptureSelf(ThreadContext* c) {
  asm volatile(
      "movl %%edi, 0(%0)\n\tmovl %%esi, 4(%0)\n\tmovl %%ebp, 8(%0)\n\tmovl %%esp, 12(%0)\n\t"
      "movl %%ebx, 16(%0)\n\tmovl %%edx, 20(%0)\n\tmovl %%ecx, 24(%0)\n\tmovl %%eax, 28(%0)"
      :
      : "r"(c)
      : "memory");
  c->eip = static_cast<ULONG>(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
}

void CaptureSignalled(ThreadContext* c, const ucontext_t* uc) {
  const greg_t* g = uc->uc_mcontext.gregs;
  *c = {ULONG(g[REG_EDI]), ULONG(g[REG_ESI]), ULONG(g[REG_EBP]), ULONG(g[REG_ESP]),
        ULONG(g[REG_EBX]), ULONG(g[REG_EDX]), ULONG(g[REG_ECX]), ULONG(g[REG_EAX]),
        ULONG(g[REG_EIP])};
}

// Parks the calling thread while its suspend count is above 0; leaves
// through the exit point when it is being killed. t->context must hold the
// registers to report. Async-signal-safe.
void Stop(Tcb* t) {
  for (;;) {
    uint32_t s = t->state.load(std::memory_order_acquire);
    if ((s & kKill) && !t->adopted) siglongjmp(t->exitPoint, 1);
    if (Count(s) == 0) {
      if (!(s & kStopped)) return;
      if (t->state.compare_exchange_weak(s, s & ~kStopped)) return;
    } else if (!(s & kStopped)) {
      if (t->state.compare_exchange_weak(s, s | kStopped)) futex::Wake(&t->state);
    } else {
      futex::Wait(&t->state, s);
    }
  }
}

__attribute__((noinline)) void StopHere(Tcb* t) {
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &asyncSignals, &old);
  CaptureSelf(&t->context);
  Stop(t);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void OnSuspendSignal(int, siginfo_t*, void* uc) {
  int savedErrno = errno;
  if (Tcb* t = Self()) {
    if (threadLocal.hold != 0) {
      threadLocal.pending = 1;
    } else {
      CaptureSignalled(&t->context, static_cast<const ucontext_t*>(uc));
      Stop(t);
    }
  }
  errno = savedErrno;
}

// The thread's last act on its block: honour suspensions that reached it on
// its way out, then free the slot (a kill needs no waiting).
void Depart(Tcb* t) {
  threadLocal.tcb = nullptr;  // late signals find no block
  for (;;) {
    uint32_t s = t->state.load(std::memory_order_acquire);
    if ((s & kKill) || Count(s) == 0) {
      if (t->state.compare_exchange_weak(s, 0)) break;
    } else {
      StopHere(t);
    }
  }
  futex::Wake(&t->state);
}

void OnAdoptedExit(void* tcb) { Depart(static_cast<Tcb*>(tcb)); }

// ---- Set-up and lookup -----------------------------------------------------

// On the thread's signal stack when it has one: the handler's frame with
// the kernel's (some kilobytes) must not land on a small coroutine stack
// (every thread that makes one is given a signal stack, xrCoroutines).
void InstallSignal() {
  struct sigaction sa = {};
  sa.sa_sigaction = OnSuspendSignal;
  sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
  sa.sa_mask = asyncSignals;
  sigaction(suspendSignal, &sa, nullptr);
}

Tcb* Adopt();

// Runs when the library is loaded: the handler is in place before any
// suspension, and the loading thread is adopted.
__attribute__((constructor)) void InitThreads() {
  // glibc keeps the first real-time signals for itself; SIGRTMIN is past them.
  suspendSignal = SIGRTMIN + 2;
  sigfillset(&asyncSignals);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&asyncSignals, sig);
  InstallSignal();
  errno = 0;
  baseNice = getpriority(PRIO_PROCESS, 0);
  pthread_key_create(&exitKey, OnAdoptedExit);
  pib = {ULONG(getpid()), ULONG(getppid())};
  Adopt();
}

// Gives the calling thread a block. The main thread takes id 1. The block
// is the thread's own, and holds its kernel id, before the slot is live: a
// suspension aimed at the new id can signal at once, and the handler finds
// the block. NIL when the table is full.
Tcb* Adopt() {
  pid_t ktid = static_cast<pid_t>(syscall(SYS_gettid));
  bool isMain = ktid == getpid();
  tableLock.Lock();
  TID tid = isMain ? 1 : FreeId();
  Tcb* t = nullptr;
  if (tid != 0) {
    threadLocal.tcb = &table[tid];
    t = Claim(tid, 0, true, static_cast<uint32_t>(ktid));
  }
  tableLock.Unlock();
  if (t) pthread_setspecific(exitKey, t);  // also for the main thread, should it end alone
  return t;
}

// A thread that found the table full has no block, but still an id of its
// own (a mutex's owner must never be 0, the owner of a free one) and
// information blocks: kMaxThreads + its kernel id, which equals neither a
// block's id nor another running thread's. It cannot be suspended.
struct Unlisted {
  TIB tib;
  TIB2 tib2;  // tib2_ultid is 0 until the thread is known to be unlisted
};
__thread Unlisted unlisted __attribute__((tls_model("initial-exec")));

// The calling thread's block, NIL for an unlisted thread.
Tcb* Current() {
  if (Tcb* t = Self()) return t;
  if (unlisted.tib2.tib2_ultid != 0) return nullptr;  // the table was full: it stays unlisted
  if (Tcb* t = Adopt()) return t;
  unlisted.tib2 = {kMaxThreads + ULONG(syscall(SYS_gettid)), PRTYC_REGULAR << 8};
  unlisted.tib.tib_ptib2 = &unlisted.tib2;
  return nullptr;
}

TIB* CurrentTib() {
  Tcb* t = Current();
  return t ? &t->tib : &unlisted.tib;
}

// The live block of tid, or NIL.
Tcb* Lookup(TID tid) {
  if (tid == 0 || tid >= kMaxThreads) return nullptr;
  Tcb* t = &table[tid];
  return (t->state.load(std::memory_order_acquire) & kLive) ? t : nullptr;
}

bool Signal(Tcb* t) {
  uint32_t k;
  while ((k = t->ktid.load(std::memory_order_acquire)) == 0) futex::Wait(&t->ktid, 0);
  return syscall(SYS_tgkill, getpid(), static_cast<pid_t>(k), suspendSignal) == 0;
}

// ---- Thread start ----------------------------------------------------------

void* Start(void* arg) {
  Tcb* t = static_cast<Tcb*>(arg);
  // Held until the exit point exists: a kill that came earlier would have
  // nowhere to go. Nobody can aim at the thread before its kernel id is out.
  HoldSuspension();
  threadLocal.tcb = t;
  t->ktid.store(static_cast<uint32_t>(syscall(SYS_gettid)), std::memory_order_release);
  futex::Wake(&t->ktid);
  // The mask is not saved: after a jump to the exit point only Depart
  // runs, and it stops the thread without the signal.
  if (sigsetjmp(t->exitPoint, 0) == 0) {
    pthread_sigmask(SIG_SETMASK, &t->runMask, nullptr);
    ReleaseSuspension();
    StopHere(t);  // created suspended: wait for DosResumeThread
    t->fn(t->param);
  }
  Depart(t);
  return nullptr;
}

ULONG StackBytes(ULONG requested) {
  ULONG bytes = (requested + 4095) & ~ULONG(4095);
  return bytes < kMinStack || requested > 0xFFFFF000u ? kMinStack : bytes;
}

APIRET Spawn(Tcb* t, ULONG stackSize) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, StackBytes(stackSize));
  // The new thread starts with every signal but the suspension signal
  // blocked until it is set up. The creator keeps taking suspensions: it
  // may wait inside pthread_create for a lock that a suspended thread holds.
  sigset_t all, old;
  sigfillset(&all);
  sigdelset(&all, suspendSignal);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  t->runMask = old;
  sigdelset(&t->runMask, suspendSignal);
  pthread_t thread;
  int err = pthread_create(&thread, &attr, Start, t);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  if (err == 0) return NO_ERROR;
  return err == EAGAIN ? ERROR_MAX_THRDS_REACHED : FromErrno(err);
}

// ---- Priorities ------------------------------------------------------------

int NiceFor(ULONG cls, ULONG level) {
  int rank = int(cls - 1) * 32 + int(level);  // 0..127; regular level 0 is 32
  if (rank <= 32) return baseNice + ((32 - rank) * (19 - baseNice) + 31) / 32;
  return baseNice - ((rank - 32) * (baseNice + 20) + 94) / 95;
}

APIRET SetNice(pid_t ktid, int nice) {
  if (setpriority(PRIO_PROCESS, ktid, nice) == 0) return NO_ERROR;
  if (errno != EACCES && errno != EPERM) return LastError();
  errno = 0;
  int current = getpriority(PRIO_PROCESS, ktid);
  rlimit limit;
  int floor = 20;
  if (getrlimit(RLIMIT_NICE, &limit) == 0)
    floor = limit.rlim_cur == RLIM_INFINITY ? -20 : 20 - int(limit.rlim_cur);
  int allowed = nice > floor ? nice : (floor < current ? floor : current);
  return setpriority(PRIO_PROCESS, ktid, allowed) == 0 ? NO_ERROR : LastError();
}

}  // namespace

// ---- Services --------------------------------------------------------------

APIRET DosCreateThread(TID* tid, PFNTHREAD fn, ULONG param, ULONG flags, ULONG stackSize) {
  if (!tid || !fn) return ERROR_INVALID_PARAMETER;
  tableLock.Lock();
  TID id = FreeId();
  Tcb* t = id ? Claim(id, (flags & CREATE_SUSPENDED) ? 1 : 0, false, 0) : nullptr;
  tableLock.Unlock();
  if (!t) return ERROR_MAX_THRDS_REACHED;
  t->fn = fn;
  t->param = param;
  if (APIRET rc = Spawn(t, stackSize)) {
    t->state.store(0, std::memory_order_release);
    return rc;
  }
  while (t->ktid.load(std::memory_order_acquire) == 0) futex::Wait(&t->ktid, 0);
  *tid = id;
  return NO_ERROR;
}

APIRET DosSuspendThread(TID tid) {
  Tcb* t = Lookup(tid);
  if (!t || t == Self()) return ERROR_INVALID_THREADID;
  uint32_t s = t->state.load(std::memory_order_acquire);
  do {
    if (!(s & kLive)) return ERROR_INVALID_THREADID;
    if (Count(s) == kCountMask) return ERROR_TOO_MANY_SEM_REQUESTS;
  } while (!t->state.compare_exchange_weak(s, s + 1));
  if (Count(s) == 0 && !(s & kStopped) && !Signal(t)) {
    t->state.fetch_sub(1);
    return ERROR_INVALID_THREADID;
  }
  for (;;) {
    s = t->state.load(std::memory_order_acquire);
    if (!(s & kLive)) return ERROR_INVALID_THREADID;
    if (s & kStopped) return NO_ERROR;
    futex::Wait(&t->state, s);
  }
}

APIRET DosResumeThread(TID tid) {
  Tcb* t = Lookup(tid);
  if (!t) return ERROR_INVALID_THREADID;
  uint32_t s = t->state.load(std::memory_order_acquire);
  do {
    if (!(s & kLive)) return ERROR_INVALID_THREADID;
    if (Count(s) == 0) return ERROR_NOT_FROZEN;
  } while (!t->state.compare_exchange_weak(s, s - 1));
  if (Count(s) == 1) futex::Wake(&t->state);
  return NO_ERROR;
}

APIRET DosKillThread(TID tid) {
  Tcb* t = Lookup(tid);
  if (!t || t == Self() || t->adopted) return ERROR_INVALID_THREADID;
  uint32_t s = t->state.load(std::memory_order_acquire);
  do {
    if (!(s & kLive)) return ERROR_INVALID_THREADID;
    if (s & kKill) return NO_ERROR;
  } while (!t->state.compare_exchange_weak(s, s | kKill));
  // A parked thread sees the flag when woken; a running one gets the signal.
  if (Count(s) != 0 || (s & kStopped)) {
    futex::Wake(&t->state);
  } else if (!Signal(t)) {
    return ERROR_INVALID_THREADID;
  }
  return NO_ERROR;
}

void ExitCurrentThread(ULONG result) {
  Tcb* t = Self();
  if (t && !t->adopted) siglongjmp(t->exitPoint, 1);
  pthread_exit(reinterpret_cast<void*>(uintptr_t(result)));
}

// pending is cleared only once the thread has stopped and run again: while
// it is set a console break waits (xrTraps), since one taken between
// clearing it and stopping would leave the suspender waiting for good.
void StopPendingThread() {
  if (threadLocal.pending != 0) {
    if (Tcb* t = Self()) StopHere(t);
    threadLocal.pending = 0;
  }
  if (threadLocal.deferredBreak != 0) DeliverDeferredBreak();
}

void DeliverDeferredBreak() {
  ULONG signal = threadLocal.deferredBreak;
  threadLocal.deferredBreak = 0;
  RaiseSignalException(signal);
}

APIRET DosSetPriority(ULONG scope, ULONG cls, LONG delta, ULONG id) {
  if (scope != PRTYS_THREAD) return ERROR_INVALID_SCOPE;
  if (cls > PRTYC_FOREGROUNDSERVER) return ERROR_INVALID_PCLASS;
  if (delta < -31 || delta > 31) return ERROR_INVALID_PDELTA;
  Tcb* t = id == 0 ? Current() : Lookup(id);
  if (!t) return ERROR_INVALID_THREADID;
  ULONG oldClass = t->tib2.tib2_ulpri >> 8, level = t->tib2.tib2_ulpri & 0xFF;
  LONG l = cls == PRTYC_NOCHANGE ? LONG(level) + delta : delta;
  ULONG newClass = cls == PRTYC_NOCHANGE ? oldClass : cls;
  ULONG newLevel = l < 0 ? 0 : l > 31 ? 31 : ULONG(l);
  APIRET rc = SetNice(static_cast<pid_t>(t->ktid.load()), NiceFor(newClass, newLevel));
  if (rc == NO_ERROR) t->tib2.tib2_ulpri = newClass << 8 | newLevel;
  return rc;
}

APIRET DosGetInfoBlocks(TIB** tib, PIB** p) {
  if (tib) *tib = CurrentTib();
  if (p) *p = &pib;
  return NO_ERROR;
}

TID CurrentThreadId() {
  Tcb* t = Current();
  return t ? t->tid : unlisted.tib2.tib2_ultid;
}

APIRET DosQueryThreadContext(TID tid, ThreadContext* context) {
  Tcb* t = Lookup(tid);
  if (!t) return ERROR_INVALID_THREADID;
  if (t == Current()) {
    CaptureSelf(context);
    return NO_ERROR;
  }
  if (!(t->state.load(std::memory_order_acquire) & kStopped)) return ERROR_NOT_FROZEN;
  *context = t->context;
  return NO_ERROR;
}

APIRET DosAllocThreadLocalMemory(ULONG count, ULONG* index) {
  static std::atomic<ULONG> used{0};
  if (count == 0 || !index) return ERROR_INVALID_PARAMETER;
  ULONG first = used.load();
  do {
    if (first + count > kThreadWords) return ERROR_NOT_ENOUGH_MEMORY;
  } while (!used.compare_exchange_weak(first, first + count));
  *index = first;
  return NO_ERROR;
}

}  // namespace os2
