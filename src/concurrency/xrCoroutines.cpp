// xrCoroutines: coroutine records, the global coroutine ring, and making
// and switching coroutines.
//
// Data: every coroutine record (the main program's, one per process thread,
// those made in workspaces) sits in one circular doubly linked ring under
// the coroutine registry mutex, so that the collector finds every stack.
// Invariant: ring == NIL, or following next from ring visits every record
// once and comes back; new records go in before the head, and the head
// moves only when its own record leaves. A coroutine that runs has stack
// top NIL; a suspended one has its stack top and its context in its jump
// buffer, from which it resumes.
//
// A coroutine made in a workspace starts from a start context: a frame of
// Start on its own stack, saved by ZRT_setjmp there. NEWPROCESS jumps onto
// the new stack with ZRT_longjmp, Start saves its context and jumps back;
// the first transfer to the coroutine resumes that frame, which runs the
// body and raises trap 13 should the body return. The switch itself
// (ZRT_TRANSFER) is in xrCoroutines.S.
//
// Callers: kernel start-up (ZRT_ini_coroutines), compiled code and
// COROUTINES (NEWPROCESS, TRANSFER, IOTRANSFER, PROTECT), Processes (a
// process's coroutine), the collector (ZRT_LockCoroutines, ZRT_CopyJmpBuf,
// through ZRT_PrepareToGC).
#include <cstring>

#include "concurrency/threads.h"
#include "exceptions/handler.h"
#include "qub230m/kernel.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

// The switch of xrCoroutines.S, for paths that do their own checks: saves
// current's context (the caller's) and resumes to; returns when current is
// resumed. pre: interrupts disabled, both records valid, current running.
extern "C" void xrCoroutines_Switch(ZRT_Coroutine* current, ZRT_Coroutine* to);

static_assert(offsetof(ZRT_Coroutine, protection) == 0 && offsetof(ZRT_Coroutine, stackTop) == 8 &&
              offsetof(ZRT_Coroutine, magic) == 24 && offsetof(ZRT_Coroutine, jmpbuf) == 28,
              "offsets used by xrCoroutines.S");
static_assert(offsetof(ZRT_JmpBuf, esi) == 12 && offsetof(ZRT_JmpBuf, ebp) == 20 &&
              offsetof(ZRT_JmpBuf, eip) == 24 && offsetof(ZRT_JmpBuf, esp) == 28,
              "jump buffer offsets used by xrCoroutines.S");
static_assert(offsetof(os2::ThreadLocal, hold) == 36 && offsetof(os2::ThreadLocal, pending) == 40 &&
                  offsetof(os2::ThreadLocal, deferredBreak) == 44,
              "thread-local offsets used by xrCoroutines.S");

namespace {

constexpr uint32_t kUninterruptible = 1;
// Bytes of a new stack that must be left beyond the start context.
constexpr uint32_t kStackMargin = 32;
// Room for the start context: Start's frame on the new stack.
constexpr uint32_t kStartContext = 96;

ZRT_Coroutine mainCoroutine;
ZRT_Coroutine* ring;
uint32_t ringMutex;
ZRT_Coroutine* interruptTable[256];  // coroutines waiting in IOTRANSFER, by source

// While NEWPROCESS builds a start context: the record and where to return.
struct Creation {
  ZRT_Coroutine* coroutine;
  ZRT_JmpBuf back;
};
thread_local Creation* creation;

[[noreturn]] void Trap(uint32_t n) { ZRT_TRAP_F(n); }

bool Valid(const ZRT_Coroutine* c) { return c->magic == ZRT_COROUTINE_MAGIC; }

// ---- Stack switches and the sanitizer --------------------------------------

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer must know which stack runs: every switch is announced before
// it and confirmed after it. A workspace's stack is [stackLimit,
// stackBottom); a thread's own stack is learnt the first time the thread
// leaves it (only a coroutine that was left can be resumed). No fake stacks:
// coroutines assume detect_stack_use_after_return=0.
struct Bounds {
  const void* bottom;
  size_t size;
};
thread_local Bounds ownStack;
thread_local bool leavingOwnStack;

void AnnounceSwitch(const ZRT_Coroutine* from, const ZRT_Coroutine* to) {
  leavingOwnStack = from->stackLimit == 0;
  Bounds b = ownStack;
  if (to->stackLimit != 0)
    b = {reinterpret_cast<const void*>(uintptr_t(to->stackLimit)), to->stackBottom - to->stackLimit};
  __sanitizer_start_switch_fiber(nullptr, b.bottom, b.size);
}

void ConfirmSwitch() {
  Bounds old;
  __sanitizer_finish_switch_fiber(nullptr, &old.bottom, &old.size);
  if (leavingOwnStack) ownStack = old;
}

// A new coroutine's stack starts clean: a workspace made into a coroutine
// again still holds the redzones of its old coroutine's frames, which never
// returned.
void FreshStack(uint32_t low, uint32_t high) {
  __asan_unpoison_memory_region(reinterpret_cast<void*>(uintptr_t(low)), high - low);
}
#else
void AnnounceSwitch(const ZRT_Coroutine*, const ZRT_Coroutine*) {}
void ConfirmSwitch() {}
void FreshStack(uint32_t, uint32_t) {}
#endif

// ---- Start contexts ----------------------------------------------------------

// Where a coroutine begins, once on its own stack and again at its first
// transfer. Never returns.
[[noreturn]] __attribute__((noinline)) void Start() {
  ConfirmSwitch();
  ZRT_Coroutine* c = creation->coroutine;
  if (ZRT_setjmp(&c->jmpbuf) == 0) {
    AnnounceSwitch(c, ZRT_GetCurrent());
    ZRT_longjmp(&creation->back, 1);
  }
  // The first transfer to c: ZRT_TRANSFER has made it current and cleared
  // its stack top.
  c->body();
  Trap(ZRT_coException);
}

// Writes a word back in place: faults (a trap) unless it is writable.
void ProbeWritable(uint32_t address) {
  auto* p = reinterpret_cast<volatile uint32_t*>(uintptr_t(address));
  *p = *p;
}

// Builds c's start context at the top of its stack. Its room is probed
// first: a workspace whose given size runs past writable memory traps
// there, before the hold, which a trap would leave behind.
void MakeStartContext(ZRT_Coroutine* c, uint32_t top) {
  static_assert(kStartContext % 4 == 0 && kStartContext < 4096);
  ProbeWritable(top - kStartContext);  // its two ends cover every page it touches
  ProbeWritable(top - 4);
  Creation k;
  k.coroutine = c;
  threads::HoldSuspension();  // the stack pointer leaves the current coroutine's stack
  if (ZRT_setjmp(&k.back) == 0) {
    ZRT_JmpBuf onto = k.back;
    onto.eip = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&Start));
    onto.esp = top;  // Start is entered with its return slot at top - 4
    onto.ebp = 0;    // the end of the frame chain
    creation = &k;
    AnnounceSwitch(ZRT_GetCurrent(), c);
    ZRT_longjmp(&onto, 1);
  }
  ConfirmSwitch();
  threads::ReleaseSuspension();
}

// pre: size >= ZRT_COROUTINE_SIZE. The stack area of a workspace: after
// the record, aligned inward to 16 bytes. Trap 13 when too small.
void StackArea(ZRT_ADDRESS workspace, uint32_t size, uint32_t* low, uint32_t* high) {
  uint32_t base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(workspace));
  *low = (base + ZRT_COROUTINE_SIZE + 15) & ~15u;
  *high = (base + size) & ~15u;
  if (*high < *low || *high - *low < kStartContext + kStackMargin) Trap(ZRT_coException);
}

// pre: the ring is locked. Whether c is a record of the ring; only one with
// the magic number and links can be, and only then is the ring walked.
bool InRing(const ZRT_Coroutine* c) {
  if (ring == nullptr || !Valid(c) || c->next == nullptr) return false;
  const ZRT_Coroutine* r = ring;
  do {
    if (r == c) return true;
  } while ((r = r->next) != ring);
  return false;
}

// A workspace made into a coroutine again while its old record is still in
// the ring leaves the ring first: initialising the record in place would
// cut the ring behind it.
void Withdraw(ZRT_Coroutine* c) {
  threads::LockRegistry(ringMutex);
  if (InRing(c)) threads::RingRemove(ring, c);
  threads::UnlockRegistry(ringMutex);
}

void RestoreInterruptHandlers() {
  for (uint32_t source = 0; source < 256; ++source) ZRT_RestoreIptHandler(source);
}

[[noreturn]] void ThreadsFailed(uint32_t code) {
  ZRT_StdOutS("#RTS: Error ", 0);
  ZRT_StdOutD(code, 0);
  ZRT_StdOutS(" initializing threads", 0);
  ZRT_StdOutN();
  ZRT_HALT(static_cast<int32_t>(code));
}

}  // namespace

namespace threads {

ZRT_Coroutine* CoroutineRing() { return ring; }

}  // namespace threads

extern "C" {

void ZRT_InitCoroutine(ZRT_Coroutine* c, uint32_t stackBottom) {
  std::memset(c, 0, sizeof *c);
  c->attachedSource = -1;
  c->stackBottom = stackBottom;
  c->magic = ZRT_COROUTINE_MAGIC;
}

void ZRT_ini_coroutines(uint32_t stackBottom) {
  if (uint32_t rc = ZRT_InitThreads()) ThreadsFailed(rc);
  ZRT_SetCurrent(nullptr);
  ring = nullptr;
  ZRT_InitCoroutine(&mainCoroutine, stackBottom);
  threads::RingInsert(ring, &mainCoroutine);
  ZRT_SetCurrent(&mainCoroutine);
  ZRT_atexit(RestoreInterruptHandlers);
  ZRT_NewMutex(&ringMutex);
}

void ZRT_RegisterCoroutine(ZRT_Coroutine* c) {
  threads::LockRegistry(ringMutex);
  threads::RingInsert(ring, c);
  threads::UnlockRegistry(ringMutex);
}

void ZRT_UnregisterCoroutine(ZRT_Coroutine* c) {
  threads::LockRegistry(ringMutex);
  threads::RingRemove(ring, c);
  threads::UnlockRegistry(ringMutex);
}

void ZRT_LockCoroutines(void) { ZRT_LockMutex(ringMutex); }
void ZRT_UnlockCoroutines(void) { ZRT_FreeMutex(ringMutex); }

void ZRT_CopyJmpBuf(ZRT_Coroutine* c) {
  static_assert(sizeof c->jmpbuf == 48 && sizeof c->registerArea >= 48);
  std::memcpy(c->registerArea, &c->jmpbuf, sizeof c->jmpbuf);
  c->registerLength = sizeof c->jmpbuf;
}

void ZRT_reg_stackbotm(uint32_t address) {
  ZRT_Coroutine* c = ZRT_GetCurrent();
  if (c != nullptr && address > c->stackBottom) c->stackBottom = address;
}

// The checks come before the record is registered: a workspace refused
// here never enters the ring. The thread that makes a coroutine runs it; it
// gets fault handling, and with it a signal stack, should it have none: the
// frame of a signal handler (a fault, a suspension) must not land on a
// workspace's stack, which may be small and lies just above the record.
void ZRT_NEWPROCESS(ZRT_PROC body, ZRT_ADDRESS workspace, uint32_t size, uint16_t protection,
                    ZRT_Coroutine** coroutine) {
  if (workspace == nullptr) Trap(ZRT_invalidLocation);
  if (size < ZRT_COROUTINE_SIZE) Trap(ZRT_coException);
  uint32_t low, high;
  StackArea(workspace, size, &low, &high);
  if (exc::InstallThreadHandler() != 0) Trap(ZRT_TRAP_INTERNAL);
  auto* c = static_cast<ZRT_Coroutine*>(workspace);
  Withdraw(c);
  ZRT_InitCoroutine(c, 0);
  c->stackBottom = c->stackTop = high;
  c->stackLimit = low;
  c->protection = protection;
  c->body = body;
  FreshStack(low, high);
  MakeStartContext(c, high);
  *coroutine = c;
  if (!Valid(c)) Trap(ZRT_coException);
  ZRT_RegisterCoroutine(c);
}

void ZRT_IOTRANSFER(ZRT_Coroutine** from, ZRT_Coroutine* to) {
  ZRT_Coroutine* c = ZRT_GetCurrent();
  *from = c;
  if (to == c) Trap(ZRT_coException);
  if (to == nullptr) Trap(ZRT_invalidLocation);
  if (!Valid(c) || !Valid(to)) Trap(ZRT_coException);
  int16_t source = c->attachedSource;
  ZRT_DisableIpts();
  if (source >= 0) {
    interruptTable[source] = c;
    ZRT_SetIptHandler(static_cast<uint32_t>(source));
  }
  if (to->protection != kUninterruptible) ZRT_EnableIpts();
  xrCoroutines_Switch(c, to);
  // Resumed: by the interrupt machinery, which never calls on this
  // platform, or by a plain transfer; from stays c.
  ZRT_DisableIpts();
  if (source >= 0) {
    ZRT_RestoreIptHandler(static_cast<uint32_t>(source));
    interruptTable[source] = nullptr;
  }
  c->stackTop = 0;
  if (c->protection != kUninterruptible) ZRT_EnableIpts();
}

void ZRT_PROTECT(uint16_t* old, uint16_t protection) {
  ZRT_DisableIpts();
  ZRT_Coroutine* c = ZRT_GetCurrent();
  *old = c->protection;
  c->protection = protection;
  if (protection != kUninterruptible) ZRT_EnableIpts();
}

#if defined(__SANITIZE_ADDRESS__)
// For xrCoroutines.S.
void xrCoroutines_Leaving(const ZRT_Coroutine* from, const ZRT_Coroutine* to) {
  AnnounceSwitch(from, to);
}
void xrCoroutines_Arrived(void) { ConfirmSwitch(); }
#endif

}  // extern "C"
