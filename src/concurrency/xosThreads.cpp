// xosThreads: the kernel's operating-system layer for threads and
// synchronisation.
//
// Thin wrappers over the platform's OS/2 services that return OS/2 codes and
// never raise. Built here: the start routine in which every thread made by
// ZRT_CreateThread begins (fault handling, then proc(param)), the mapping of
// urgencies onto OS/2 priorities, and the counting semaphore: a count under a
// mutex, with an event that waiters sleep on.
//
// Callers: the thread registry (xrThreads), Processes and Semaphores, and
// everything that takes a kernel mutex.
#include <cstring>

#include "concurrency/threads.h"
#include "exceptions/handler.h"
#include "kernel/body.h"
#include "platform/process.h"
#include "platform/semaphores.h"
#include "platform/threads.h"
#include "qub230m/kernel.h"
#include "qub230m/memory.h"

namespace {

constexpr uint32_t kMaxWaitEvents = 64;

bool threadWordAllocated;
uint8_t onceXosThreads;

// What a new thread needs before it runs; freed by the thread itself.
struct StartPacket {
  ZRT_ThreadProc proc;
  ZRT_ADDRESS param;
};
static_assert(sizeof(StartPacket) == 8);

uint32_t Word(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// The muxwait of the calling thread's ZRT_WaitEvents and the result of its
// wait (Protect's procedures take no arguments).
__thread os2::HMUX eventsMux;
__thread uint32_t eventsWait;

// Entered and left with breaks held; lets them through for the wait.
void WaitForEventsMux() {
  os2::ReleaseBreaks();
  os2::ULONG user;
  eventsWait = os2::DosWaitMuxWaitSem(eventsMux, os2::SEM_INDEFINITE_WAIT, &user);
  os2::HoldBreaks();
}

bool CloseEventsMuxAndPassOn() {
  os2::DosCloseMuxWaitSem(eventsMux);
  return true;
}

os2::ULONG ThreadStart(os2::ULONG packetAddress) {
  auto* packet = reinterpret_cast<StartPacket*>(uintptr_t(packetAddress));
  if (uint32_t rc = exc::InstallThreadHandler()) {
    ZRT_gfree(packet);
    return rc;
  }
  ZRT_ThreadProc proc = packet->proc;
  ZRT_ADDRESS param = packet->param;
  ZRT_gfree(packet);
  proc(param);
  return 0;
}

}  // namespace

uint32_t xosThreads_wordIndex;

namespace threads {

Priority UrgencyPriority(int32_t urgency) {
  int32_t v = urgency < -32 ? 32 : urgency > 95 ? 159 : urgency + 64;
  return {static_cast<uint32_t>(v / 32), v % 32};
}

uint32_t CreateEvent(uint32_t* event) {
  return os2::DosCreateEventSem(nullptr, event, os2::DC_SEM_SHARED, 0);
}

uint32_t CloseEvent(uint32_t event) { return os2::DosCloseEventSem(event); }

uint32_t PostEvent(uint32_t event) {
  uint32_t rc = os2::DosPostEventSem(event);
  return rc == os2::ERROR_ALREADY_POSTED || rc == os2::ERROR_TOO_MANY_POSTS ? 0 : rc;
}

uint32_t ResetEvent(uint32_t event) {
  uint32_t rc = os2::DosResetEventSem(event, nullptr);
  return rc == os2::ERROR_ALREADY_RESET ? 0 : rc;
}

uint32_t WaitEvent(uint32_t event) {
  os2::DosWaitEventSem(event, os2::SEM_INDEFINITE_WAIT);
  return 0;
}

}  // namespace threads

extern "C" {

// ---- Threads ----------------------------------------------------------------

uint32_t ZRT_INIT_THREADS(void) {
  if (threadWordAllocated) return 0;
  uint32_t rc = os2::DosAllocThreadLocalMemory(1, &xosThreads_wordIndex);
  threadWordAllocated = rc == 0;
  return rc;
}

uint32_t ZRT_GetThreadWord(uint32_t* value) {
  *value = os2::ThreadLocalWord(xosThreads_wordIndex);
  return 0;
}

uint32_t ZRT_SetThreadWord(uint32_t value) {
  os2::SetThreadLocalWord(xosThreads_wordIndex, value);
  return 0;
}

// Returns: 0, 8 (no memory for the start packet), DosCreateThread's codes.
uint32_t ZRT_CreateThread(uint32_t* tid, ZRT_ThreadProc proc, uint32_t stackSize,
                          ZRT_ADDRESS param, int32_t urgency) {
  auto* packet = static_cast<StartPacket*>(ZRT_gmalloc(sizeof(StartPacket)));
  if (!packet) return os2::ERROR_NOT_ENOUGH_MEMORY;
  *packet = {proc, param};
  os2::TID id;
  uint32_t rc = os2::DosCreateThread(&id, ThreadStart, Word(packet), os2::CREATE_SUSPENDED, stackSize);
  if (rc != 0) {
    ZRT_gfree(packet);
    return rc;
  }
  threads::Priority p = threads::UrgencyPriority(urgency);
  os2::DosSetPriority(os2::PRTYS_THREAD, p.cls, p.delta, id);  // best effort
  *tid = id;
  return 0;
}

uint32_t ZRT_SuspendThread(uint32_t tid) { return os2::DosSuspendThread(tid); }
uint32_t ZRT_ResumeThread(uint32_t tid) { return os2::DosResumeThread(tid); }
uint32_t ZRT_DeleteThread(uint32_t* tid) { return os2::DosKillThread(*tid); }
void ZRT_ExitThread(void) { os2::DosExit(os2::EXIT_THREAD, 0); }

uint32_t ZRT_CurrentThread(void) {
  os2::TIB* tib;
  os2::DosGetInfoBlocks(&tib, nullptr);
  return tib->tib_ptib2->tib2_ultid;
}

uint32_t ZRT_MyThreadHandle(uint32_t* handle) {
  *handle = ZRT_CurrentThread();
  return 0;
}

uint32_t ZRT_GetMyThreadId(uint32_t* id) {
  *id = 0;
  return 0;
}

// The general registers, as the platform delivers them.
uint32_t ZRT_SyncThreadState(uint32_t tid, uint32_t* stackTop, ZRT_ADDRESS registers,
                             uint32_t size, uint32_t* length) {
  constexpr uint32_t kGeneral = 8 * sizeof(uint32_t);
  static_assert(offsetof(os2::ThreadContext, eip) == kGeneral);
  os2::ThreadContext context;
  if (uint32_t rc = os2::DosQueryThreadContext(tid, &context)) return rc;
  if (size < kGeneral) return os2::ERROR_BUFFER_OVERFLOW;
  std::memcpy(registers, &context, kGeneral);
  *stackTop = context.esp;
  *length = kGeneral;
  return 0;
}

// ---- Mutexes ----------------------------------------------------------------

uint32_t ZRT_CreateMutex(uint32_t* mutex) {
  return os2::DosCreateMutexSem(nullptr, mutex, os2::DC_SEM_SHARED, 0);
}
uint32_t ZRT_DeleteMutex(uint32_t* mutex) { return os2::DosCloseMutexSem(*mutex); }
uint32_t ZRT_EnterMutex(uint32_t mutex) {
  return os2::DosRequestMutexSem(mutex, os2::SEM_INDEFINITE_WAIT);
}
uint32_t ZRT_ExitMutex(uint32_t mutex) { return os2::DosReleaseMutexSem(mutex); }

// ---- Counting semaphores ----------------------------------------------------

// Returns: 0, 8 (no memory for the record), 87 (bad counts), OS codes.
uint32_t ZRT_CreateSemaphore(ZRT_Semaphore** sem, int32_t initial, int32_t maximum) {
  if (initial < 0 || maximum <= 0 || maximum < initial) return os2::ERROR_INVALID_PARAMETER;
  uint32_t event, mutex;
  if (uint32_t rc = os2::DosCreateEventSem(nullptr, &event, os2::DC_SEM_SHARED, initial > 0))
    return rc;
  if (uint32_t rc = ZRT_CreateMutex(&mutex)) return rc;
  auto* s = static_cast<ZRT_Semaphore*>(ZRT_gmalloc(sizeof(ZRT_Semaphore)));
  if (!s) return os2::ERROR_NOT_ENOUGH_MEMORY;
  *s = {event, mutex, initial, maximum};
  *sem = s;
  return 0;
}

// Returns: 0, or the code of the first close that failed.
uint32_t ZRT_DeleteSemaphore(ZRT_Semaphore* sem) {
  uint32_t rcEvent = threads::CloseEvent(sem->event);
  uint32_t mutex = sem->mutex;
  uint32_t rcMutex = ZRT_DeleteMutex(&mutex);
  ZRT_gfree(sem);
  return rcEvent ? rcEvent : rcMutex;
}

// The semaphore's mutex is taken and given back with breaks held (a break
// raised in between would keep it for good); the wait for the event lets
// them through.
static uint32_t LockSemaphore(ZRT_Semaphore* sem) {
  os2::HoldBreaks();
  uint32_t rc = ZRT_EnterMutex(sem->mutex);
  if (rc != 0) os2::ReleaseBreaks();
  return rc;
}

static uint32_t UnlockSemaphore(ZRT_Semaphore* sem) {
  uint32_t rc = ZRT_ExitMutex(sem->mutex);
  os2::ReleaseBreaks();
  return rc;
}

// Returns: 0, or the OS code of a failed mutex request or wait.
uint32_t ZRT_AcquireSemaphore(ZRT_Semaphore* sem, ZRT_BOOLEAN tryOnly, ZRT_BOOLEAN* taken) {
  if (uint32_t rc = LockSemaphore(sem)) return rc;
  if (tryOnly) {
    *taken = sem->count > 0;
    sem->count -= *taken;
    return UnlockSemaphore(sem);
  }
  while (sem->count == 0) {
    threads::ResetEvent(sem->event);
    UnlockSemaphore(sem);
    if (uint32_t rc = os2::DosWaitEventSem(sem->event, os2::SEM_INDEFINITE_WAIT)) return rc;
    if (uint32_t rc = LockSemaphore(sem)) return rc;
  }
  --sem->count;
  *taken = 1;
  return UnlockSemaphore(sem);
}

uint32_t ZRT_ReleaseSemaphore(ZRT_Semaphore* sem) {
  if (uint32_t rc = LockSemaphore(sem)) return rc;
  threads::PostEvent(sem->event);
  if (sem->count != sem->maximum) ++sem->count;
  return UnlockSemaphore(sem);
}

// ---- Events -----------------------------------------------------------------

uint32_t ZRT_SemaphoreToEvent(uint32_t handle) { return handle; }

// Returns: 0, 100 (more than 64 events), the muxwait semaphore's codes.
// A console break may end the wait (it raises in this thread, and the
// program may go on): the muxwait made for the wait is closed then too, so
// that no break leaks its slot. Breaks are held from its creation to the
// start of the wait and from the end of the wait to its close.
uint32_t ZRT_WaitEvents(const uint32_t* events, uint32_t n) {
  if (n > kMaxWaitEvents) return os2::ERROR_TOO_MANY_SEMAPHORES;
  os2::SEMRECORD records[kMaxWaitEvents];
  for (uint32_t i = 0; i < n; ++i) records[i] = {events[i], 0};
  os2::HoldBreaks();
  uint32_t rc = os2::DosCreateMuxWaitSem(nullptr, &eventsMux, n, records,
                                         os2::DC_SEM_SHARED | os2::DCMW_WAIT_ANY);
  if (rc == 0) {
    exc::Protect(WaitForEventsMux, CloseEventsMuxAndPassOn);
    uint32_t rcClose = os2::DosCloseMuxWaitSem(eventsMux);
    rc = eventsWait != 0 ? eventsWait : rcClose;
  }
  os2::ReleaseBreaks();
  return rc;
}

void xosThreads_BEGIN(void) { kernel::EnterBody(onceXosThreads); }

}  // extern "C"
