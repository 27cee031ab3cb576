#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <vector>
#include <unistd.h>

#include "harness/step.h"
#include "harness/threads.h"
#include "platform/faults.h"
#include "platform/semaphores.h"
#include "platform/threads.h"

namespace {

using namespace os2;

// What a test thread reports about itself. Blocking states are entered by
// `mode` and left once `release` is set (or the pipe/event is fed).
struct Probe {
  enum Mode { kSpin, kRead, kEventWait, kHoldMutex, kHoldSuspension, kHoldUntilPending, kExitEarly };
  Mode mode = kSpin;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<unsigned> progress{0};
  std::atomic<bool> release{false};
  std::atomic<TID> tid{0};
  std::atomic<pid_t> ktid{0};
  std::atomic<ULONG> word{0};
  std::atomic<int> nice{0};
  qubtest::StackRange stack;
  int pipe[2] = {-1, -1};
  char got = 0;
  HEV event = 0;
  HMTX mutex = 0;
};

ULONG ProbeThread(ULONG param) {
  auto* p = reinterpret_cast<Probe*>(uintptr_t(param));
  p->stack = qubtest::CurrentStack();
  p->tid = CurrentThreadId();
  p->ktid = gettid();
  errno = 0;
  p->nice = getpriority(PRIO_PROCESS, 0);
  p->started = 1;
  switch (p->mode) {
    case Probe::kSpin:
      while (!p->release) p->progress.fetch_add(1);
      break;
    case Probe::kRead:
      if (read(p->pipe[0], &p->got, 1) != 1) p->got = '!';
      break;
    case Probe::kEventWait:
      DosWaitEventSem(p->event, SEM_INDEFINITE_WAIT);
      break;
    case Probe::kHoldMutex:
      DosRequestMutexSem(p->mutex, SEM_INDEFINITE_WAIT);
      while (!p->release) p->progress.fetch_add(1);
      DosReleaseMutexSem(p->mutex);
      break;
    case Probe::kHoldSuspension:
      HoldSuspension();
      while (!p->release) p->progress.fetch_add(1);
      p->finished = 1;  // still held: a pending suspension stops it after this
      ReleaseSuspension();
      return 0;
    case Probe::kHoldUntilPending:  // stops as the hold ends, then spins
      HoldSuspension();
      while (threadLocal.pending == 0) {
      }
      ReleaseSuspension();
      while (!p->release) p->progress.fetch_add(1);
      break;
    case Probe::kExitEarly:
      ExitCurrentThread(7);
  }
  p->finished = 1;
  return 0;
}

ULONG Param(Probe* p) { return static_cast<ULONG>(reinterpret_cast<uintptr_t>(p)); }

using qubtest::Eventually;

TID Start(Probe* p, ULONG flags = CREATE_READY) {
  TID tid = 0;
  EXPECT_EQ(DosCreateThread(&tid, ProbeThread, Param(p), flags, 0), 0u);
  if (!(flags & CREATE_SUSPENDED)) {
    EXPECT_TRUE(Eventually([&] { return p->started == 1; }));
  }
  return tid;
}

// The thread is gone once its id is refused.
bool Ended(TID tid) {
  return Eventually([&] { return DosResumeThread(tid) == ERROR_INVALID_THREADID; });
}

bool Frozen(Probe* p) {
  unsigned before = p->progress;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return p->progress == before;
}

bool Moving(Probe* p) {
  unsigned before = p->progress;
  return Eventually([&] { return p->progress != before; });
}

TEST(Threads, CreatedSuspendedRunsOnlyAfterResume) {
  Probe p;
  p.release = true;
  TID tid = Start(&p, CREATE_SUSPENDED);
  ASSERT_NE(tid, 0u);
  EXPECT_NE(tid, CurrentThreadId());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(p.started, 0);
  ASSERT_EQ(DosResumeThread(tid), 0u);
  ASSERT_TRUE(Eventually([&] { return p.finished == 1; }));
  EXPECT_EQ(p.tid, tid);
  EXPECT_TRUE(Ended(tid));
}

TEST(Threads, ArgumentAndStateErrors) {
  TID tid;
  EXPECT_EQ(DosCreateThread(&tid, nullptr, 0, 0, 0), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosCreateThread(nullptr, ProbeThread, 0, 0, 0), ERROR_INVALID_PARAMETER);
  for (TID bad : {TID(0), TID(4095), TID(100000)}) {
    EXPECT_EQ(DosSuspendThread(bad), ERROR_INVALID_THREADID) << bad;
    EXPECT_EQ(DosResumeThread(bad), ERROR_INVALID_THREADID) << bad;
    EXPECT_EQ(DosKillThread(bad), ERROR_INVALID_THREADID) << bad;
  }
  EXPECT_EQ(DosSuspendThread(CurrentThreadId()), ERROR_INVALID_THREADID);
  EXPECT_EQ(DosKillThread(CurrentThreadId()), ERROR_INVALID_THREADID);
  EXPECT_EQ(DosResumeThread(CurrentThreadId()), ERROR_NOT_FROZEN);
}

TEST(Threads, MainThreadIsOneAndAdoptedThreadsGetTheirOwnIds) {
  TID other = 0;
  std::thread([&] { other = CurrentThreadId(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, CurrentThreadId());
  // The test runner's main thread made the layer's acquaintance first.
  if (getpid() == gettid()) {
    EXPECT_EQ(CurrentThreadId(), 1u);
  }
  TIB* tib;
  PIB* pib;
  ASSERT_EQ(DosGetInfoBlocks(&tib, &pib), 0u);
  EXPECT_EQ(tib->tib_ptib2->tib2_ultid, CurrentThreadId());
  EXPECT_EQ(pib->pib_ulpid, ULONG(getpid()));
}

TEST(Threads, SuspensionsNestAndFreezeTheThread) {
  Probe p;
  TID tid = Start(&p);
  ASSERT_EQ(DosSuspendThread(tid), 0u);
  ASSERT_EQ(DosSuspendThread(tid), 0u);
  EXPECT_TRUE(Frozen(&p));
  ASSERT_EQ(DosResumeThread(tid), 0u);
  EXPECT_TRUE(Frozen(&p)) << "one resume for two suspensions must not free it";
  ASSERT_EQ(DosResumeThread(tid), 0u);
  EXPECT_TRUE(Moving(&p));
  EXPECT_EQ(DosResumeThread(tid), ERROR_NOT_FROZEN);
  p.release = true;
  EXPECT_TRUE(Ended(tid));
}

// A suspended thread's context shows where it is; a running one has none.
TEST(Threads, ContextOfASuspendedThreadLiesInItsStack) {
  Probe p;
  TID tid = Start(&p);
  ThreadContext c;
  EXPECT_EQ(DosQueryThreadContext(tid, &c), ERROR_NOT_FROZEN);
  ASSERT_EQ(DosSuspendThread(tid), 0u);
  ASSERT_EQ(DosQueryThreadContext(tid, &c), 0u);
  EXPECT_TRUE(p.stack.Holds(c.esp));
  ASSERT_EQ(DosQueryThreadContext(CurrentThreadId(), &c), 0u);
  int here;
  EXPECT_LT(c.esp, ULONG(reinterpret_cast<uintptr_t>(&here)));
  EXPECT_GT(c.esp + 4096, ULONG(reinterpret_cast<uintptr_t>(&here)));
  DosResumeThread(tid);
  p.release = true;
  EXPECT_TRUE(Ended(tid));
}

// Suspension must work whatever the thread is doing: blocked in a system
// call, sleeping in a futex wait, holding a mutex the suspender then
// neither needs nor waits for. Afterwards the blocking call completes
// normally.
TEST(Threads, SuspendsThreadsBlockedInCallsOrHoldingLocks) {
  struct Case {
    Probe::Mode mode;
    const char* name;
  } cases[] = {{Probe::kRead, "read"}, {Probe::kEventWait, "event wait"},
               {Probe::kHoldMutex, "holding a mutex"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Probe p;
    p.mode = k.mode;
    ASSERT_EQ(pipe(p.pipe), 0);
    ASSERT_EQ(DosCreateEventSem(nullptr, &p.event, 0, 0), 0u);
    ASSERT_EQ(DosCreateMutexSem(nullptr, &p.mutex, 0, 0), 0u);
    TID tid = Start(&p);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // let it block
    ASSERT_EQ(DosSuspendThread(tid), 0u);
    ThreadContext c;
    ASSERT_EQ(DosQueryThreadContext(tid, &c), 0u);
    EXPECT_TRUE(p.stack.Holds(c.esp));
    // The stimulus arrives while the thread is stopped; it reacts only later.
    ASSERT_EQ(write(p.pipe[1], "x", 1), 1);
    DosPostEventSem(p.event);
    p.release = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(p.finished, 0);
    ASSERT_EQ(DosResumeThread(tid), 0u);
    EXPECT_TRUE(Ended(tid));
    EXPECT_EQ(p.finished, 1);
    if (k.mode == Probe::kRead) {
      EXPECT_EQ(p.got, 'x') << "the read is resumed, not failed";
    }
    EXPECT_EQ(DosCloseMutexSem(p.mutex), 0u) << "the mutex was released";
    DosCloseEventSem(p.event);
    close(p.pipe[0]);
    close(p.pipe[1]);
  }
}

// A suspension that reaches a thread inside HoldSuspension waits until the
// hold ends: the suspender returns only once the thread has stopped there.
TEST(Threads, SuspensionWaitsForTheEndOfAHold) {
  Probe p;
  p.mode = Probe::kHoldSuspension;
  TID tid = Start(&p);
  std::atomic<bool> suspended{false};
  std::thread suspender([&] {
    EXPECT_EQ(DosSuspendThread(tid), 0u);
    suspended = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(suspended);
  EXPECT_TRUE(Moving(&p));
  p.release = true;
  suspender.join();
  EXPECT_EQ(p.finished, 1);
  ThreadContext c;
  EXPECT_EQ(DosQueryThreadContext(tid, &c), 0u);
  ASSERT_EQ(DosResumeThread(tid), 0u);
  EXPECT_TRUE(Ended(tid));
}

std::atomic<int> breaks;

ULONG CountBreaks(ExceptionReport* report, ContextRecord*) {
  if (report->number != XCPT_SIGNAL) return XCPT_CONTINUE_SEARCH;
  breaks.fetch_add(1);
  return XCPT_CONTINUE_EXECUTION;
}

// Signal sig is blocked by the kernel thread ktid and pending for it.
bool HeldBack(pid_t ktid, int sig) {
  char path[64], line[128];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/status", int(ktid));
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return false;
  unsigned long long pending = 0, blocked = 0, mask;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "SigPnd: %llx", &mask) == 1) pending = mask;
    if (std::sscanf(line, "SigBlk: %llx", &mask) == 1) blocked = mask;
  }
  std::fclose(f);
  return (pending & blocked) >> (sig - 1) & 1;
}

// A console break sent to a stopped thread waits until the thread runs
// again, wherever it stopped: taken there, it would run the thread's
// exception handling (and whatever frame that resumes) while the thread is
// counted as stopped.
TEST(Threads, BreaksWaitUntilAStoppedThreadRunsAgain) {
  ASSERT_EQ(DosSetExceptionHandler(CountBreaks), 0u);
  ASSERT_EQ(DosSetSignalExceptionFocus(1, nullptr), 0u);
  struct Case {
    Probe::Mode mode;
    const char* name;
  } cases[] = {{Probe::kSpin, "stopped by the signal"},
               {Probe::kHoldUntilPending, "stopped at the end of a hold"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    breaks = 0;
    Probe p;
    p.mode = k.mode;
    TID tid = Start(&p);
    ASSERT_EQ(DosSuspendThread(tid), 0u);
    ASSERT_EQ(tgkill(getpid(), p.ktid, SIGINT), 0);
    EXPECT_TRUE(Eventually([&] { return HeldBack(p.ktid, SIGINT); }, 2000));
    EXPECT_EQ(breaks, 0);
    ASSERT_EQ(DosResumeThread(tid), 0u);
    EXPECT_TRUE(Eventually([&] { return breaks == 1; }));
    p.release = true;
    EXPECT_TRUE(Ended(tid));
  }
  EXPECT_EQ(DosSetSignalExceptionFocus(0, nullptr), 0u);
}

// A thread adopted one instruction at a time pauses just after the id
// table's lock: its new id is out there, its adoption not yet over.
namespace adoption {
std::atomic<bool> paused{false}, go{false};
bool sawHold;
bool AfterTableLock(const ucontext_t*) {
  sawHold = sawHold || threadLocal.hold == 1;
  return sawHold && threadLocal.hold == 0;
}
void Pause(ucontext_t*) {
  paused = true;
  while (!go) sched_yield();
}
const qubtest::StepTarget kAfterTableLock = {AfterTableLock, Pause};
void Adopt(void*) { CurrentThreadId(); }
}  // namespace adoption

// The kernel thread ktid sleeps in a futex wait.
bool InFutexWait(pid_t ktid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", int(ktid));
  FILE* f = std::fopen(path, "r");
  int number = -1;
  if (f != nullptr) {
    if (std::fscanf(f, "%d", &number) != 1) number = -1;
    std::fclose(f);
  }
  return number == SYS_futex;
}

bool Known(TID tid) {
  ThreadContext c;
  return DosQueryThreadContext(tid, &c) != ERROR_INVALID_THREADID;
}

// A suspension aimed at a thread whose adoption has just handed out its id
// stops it; the suspender does not wait for ever for the thread's kernel id.
TEST(Threads, SuspensionReachesAThreadBeingAdopted) {
  adoption::paused = adoption::go = adoption::sawHold = false;
  std::vector<bool> knownBefore(4096);
  for (TID tid = 1; tid < 4096; ++tid) knownBefore[tid] = Known(tid);
  bool reached = false;
  std::thread adoptee([&] { reached = qubtest::RunUntil(adoption::kAfterTableLock, adoption::Adopt, nullptr); });
  ASSERT_TRUE(Eventually([] { return adoption::paused.load(); }));
  TID tid = 0;
  for (TID t = 2; t < 4096 && tid == 0; ++t)
    if (!knownBefore[t] && Known(t)) tid = t;
  ASSERT_NE(tid, 0u);
  std::atomic<bool> suspended{false};
  std::atomic<pid_t> suspenderKtid{0};
  APIRET rc = 0;
  std::thread suspender([&] {
    suspenderKtid = gettid();
    rc = DosSuspendThread(tid);
    suspended = true;
  });
  EXPECT_TRUE(Eventually([&] { return suspended || (suspenderKtid && InFutexWait(suspenderKtid)); }));
  adoption::go = true;
  if (!Eventually([&] { return suspended.load(); }, 3000)) {
    ADD_FAILURE() << "the suspender waits for ever";
    suspender.detach();
    adoptee.detach();
    return;
  }
  suspender.join();
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(DosResumeThread(tid), 0u);
  adoptee.join();
  EXPECT_TRUE(reached);
}

TEST(Threads, KilledThreadsEndWhereverTheyAre) {
  Probe never;  // killed before it ever ran
  TID a = Start(&never, CREATE_SUSPENDED);
  ASSERT_EQ(DosKillThread(a), 0u);
  EXPECT_TRUE(Ended(a));
  EXPECT_EQ(never.started, 0);

  Probe spinning, suspended, reading;
  reading.mode = Probe::kRead;
  ASSERT_EQ(pipe(reading.pipe), 0);
  TID b = Start(&spinning), c = Start(&suspended), d = Start(&reading);
  ASSERT_EQ(DosSuspendThread(c), 0u);
  for (TID t : {b, c, d}) ASSERT_EQ(DosKillThread(t), 0u);
  for (TID t : {b, c, d}) EXPECT_TRUE(Ended(t)) << t;
  for (Probe* p : {&spinning, &suspended, &reading}) EXPECT_EQ(p->finished, 0);
  close(reading.pipe[0]);
  close(reading.pipe[1]);
  std::thread foreign([] {});
  EXPECT_EQ(DosKillThread(1), ERROR_INVALID_THREADID) << "only threads the layer made";
  foreign.join();
}

TEST(Threads, ExitEndsOnlyTheCallingThread) {
  Probe p;
  p.mode = Probe::kExitEarly;
  TID tid = Start(&p);
  EXPECT_TRUE(Ended(tid));
  EXPECT_EQ(p.finished, 0);
}

// A thread that finds the id table full still has an id of its own, so it
// owns the mutexes it takes (id 0 would be the owner of a free mutex) and
// has information blocks.
TEST(Threads, ThreadsBeyondAFullIdTableOwnTheirMutexes) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "instrumented threads take 512 KiB stacks: a full table does not fit in memory";
#endif
  std::vector<TID> filler;
  Probe idle;
  for (;;) {
    TID tid = 0;
    APIRET rc = DosCreateThread(&tid, ProbeThread, Param(&idle), CREATE_SUSPENDED, 0);
    if (rc != 0) {
      EXPECT_EQ(rc, ERROR_MAX_THRDS_REACHED);
      break;
    }
    filler.push_back(tid);
  }
  HMTX m;
  ASSERT_EQ(DosCreateMutexSem(nullptr, &m, 0, 0), 0u);
  std::atomic<int> step{0};
  TID id = 0, owner = 0, infoId = 0;
  ULONG count = 0;
  APIRET again = 0, released = 0, releasedTwice = 0;
  std::thread beyond([&] {
    id = CurrentThreadId();
    DosRequestMutexSem(m, SEM_INDEFINITE_WAIT);
    step = 1;
    while (step != 2) std::this_thread::yield();
    released = DosReleaseMutexSem(m);
    releasedTwice = DosReleaseMutexSem(m);
    TIB* tib;
    DosGetInfoBlocks(&tib, nullptr);
    infoId = tib->tib_ptib2->tib2_ultid;
  });
  while (step != 1) std::this_thread::yield();
  DosQueryMutexSem(m, nullptr, &owner, &count);
  again = DosRequestMutexSem(m, SEM_IMMEDIATE_RETURN);
  step = 2;
  beyond.join();
  for (TID tid : filler) DosKillThread(tid);
  EXPECT_GT(filler.size(), 4000u);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, CurrentThreadId());
  EXPECT_EQ(owner, id);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(again, ERROR_TIMEOUT) << "held by the thread beyond the table";
  EXPECT_EQ(released, 0u);
  EXPECT_EQ(releasedTwice, ERROR_NOT_OWNER);
  EXPECT_EQ(infoId, id);
  for (TID tid : filler) EXPECT_TRUE(Ended(tid)) << tid;
  EXPECT_EQ(DosCloseMutexSem(m), 0u);
}

TEST(Threads, ThreadLocalWordsArePerThread) {
  ULONG index;
  ASSERT_EQ(DosAllocThreadLocalMemory(1, &index), 0u);
  SetThreadLocalWord(index, 41);
  ULONG seen = 99;
  std::thread([&] {
    seen = ThreadLocalWord(index);
    SetThreadLocalWord(index, 5);
  }).join();
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(ThreadLocalWord(index), 41u);
  EXPECT_EQ(DosAllocThreadLocalMemory(0, &index), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosAllocThreadLocalMemory(kThreadWords + 1, &index), ERROR_NOT_ENOUGH_MEMORY);
}

TEST(Threads, PriorityArgumentsAndOrder) {
  errno = 0;
  if (getpriority(PRIO_PROCESS, 0) >= 18) GTEST_SKIP() << "no lower priorities left to compare";
  EXPECT_EQ(DosSetPriority(PRTYS_PROCESS, PRTYC_REGULAR, 0, 0), ERROR_INVALID_SCOPE);
  EXPECT_EQ(DosSetPriority(PRTYS_THREAD, 5, 0, 0), ERROR_INVALID_PCLASS);
  EXPECT_EQ(DosSetPriority(PRTYS_THREAD, PRTYC_REGULAR, 32, 0), ERROR_INVALID_PDELTA);
  EXPECT_EQ(DosSetPriority(PRTYS_THREAD, PRTYC_REGULAR, 0, 4000), ERROR_INVALID_THREADID);
  // Threads at lower levels get higher nice values, in level order.
  struct Level {
    ULONG cls;
    LONG delta;
  } levels[] = {{PRTYC_IDLETIME, 0}, {PRTYC_IDLETIME, 16}, {PRTYC_REGULAR, 0}};
  int nice[3];
  for (int i = 0; i < 3; ++i) {
    Probe p;
    p.release = true;
    TID tid = Start(&p, CREATE_SUSPENDED);
    ASSERT_EQ(DosSetPriority(PRTYS_THREAD, levels[i].cls, levels[i].delta, tid), 0u);
    ASSERT_EQ(DosResumeThread(tid), 0u);
    ASSERT_TRUE(Ended(tid));
    nice[i] = p.nice;
  }
  EXPECT_GT(nice[0], nice[1]);
  EXPECT_GT(nice[1], nice[2]);
  TIB* tib;
  DosGetInfoBlocks(&tib, nullptr);
  ULONG before = tib->tib_ptib2->tib2_ulpri;
  EXPECT_EQ(DosSetPriority(PRTYS_THREAD, PRTYC_NOCHANGE, 0, 0), 0u);
  EXPECT_EQ(tib->tib_ptib2->tib2_ulpri, before);
}

}  // namespace
