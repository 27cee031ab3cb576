/*
 * Checks the mutex, event and muxwait calls by their return codes and by what a query or a second
 * thread sees, first in plain use and then with SIGINT arriving while a thread waits. The tests
 * make their own semaphores and close them at the end, where a result of 0 also shows that no
 * owner or waiter was left behind. For the breaks, LeaveOnBreak redirects the interrupted thread
 * to Escape, which jumps back to a point the waiting thread has set beforehand; Sleeping tells
 * when the signal may be sent. The last test runs a child program instead and compares its whole
 * output.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <setjmp.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "harness/child.h"
#include "harness/threads.h"
#include "platform/faults.h"
#include "platform/semaphores.h"
#include "platform/threads.h"

namespace {

using namespace os2;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Ownership belongs to a thread, so the refusals have to be provoked from a second one: the
// owner's own request would succeed and raise the count. The count goes from 0 to 2 by two
// requests and back to 0 by two releases, and the third release is refused.
TEST(MutexSem, ReentrantForItsOwnerOnly) {
  HMTX m;
  ASSERT_EQ(DosCreateMutexSem(nullptr, &m, DC_SEM_SHARED, 0), 0u);
  EXPECT_EQ(DosReleaseMutexSem(m), ERROR_NOT_OWNER) << "free";
  ASSERT_EQ(DosRequestMutexSem(m, SEM_INDEFINITE_WAIT), 0u);
  ASSERT_EQ(DosRequestMutexSem(m, SEM_IMMEDIATE_RETURN), 0u);
  PID pid;
  TID tid;
  ULONG count;
  ASSERT_EQ(DosQueryMutexSem(m, &pid, &tid, &count), 0u);
  EXPECT_EQ(tid, CurrentThreadId());
  EXPECT_EQ(count, 2u);
  std::thread([&] {
    EXPECT_EQ(DosReleaseMutexSem(m), ERROR_NOT_OWNER);
    EXPECT_EQ(DosRequestMutexSem(m, SEM_IMMEDIATE_RETURN), ERROR_TIMEOUT);
    // Only a lower bound is checked, 5 ms short of the timeout, so that clock rounding or a busy
    // machine does not fail the test.
    auto t0 = Clock::now();
    EXPECT_EQ(DosRequestMutexSem(m, 30), ERROR_TIMEOUT);
    EXPECT_GE(Clock::now() - t0, 25ms);
  }).join();
  // The refused close must leave the handle usable, as the two releases after it still need it.
  EXPECT_EQ(DosCloseMutexSem(m), ERROR_SEM_BUSY) << "owned";
  ASSERT_EQ(DosReleaseMutexSem(m), 0u);
  ASSERT_EQ(DosReleaseMutexSem(m), 0u);
  EXPECT_EQ(DosReleaseMutexSem(m), ERROR_NOT_OWNER) << "released as often as requested";
  std::thread([&] {
    EXPECT_EQ(DosRequestMutexSem(m, SEM_IMMEDIATE_RETURN), 0u);
    EXPECT_EQ(DosReleaseMutexSem(m), 0u);
  }).join();
  EXPECT_EQ(DosCloseMutexSem(m), 0u);
}

// The last argument of the create call, 1, makes the caller the owner at once: the count is 1
// without a request, and one release frees the mutex.
TEST(MutexSem, CreatedOwnedAndStaleHandles) {
  HMTX m;
  ASSERT_EQ(DosCreateMutexSem(nullptr, &m, 0, 1), 0u);
  ULONG count;
  DosQueryMutexSem(m, nullptr, nullptr, &count);
  EXPECT_EQ(count, 1u);
  ASSERT_EQ(DosReleaseMutexSem(m), 0u);
  ASSERT_EQ(DosCloseMutexSem(m), 0u);
  // A closed handle stays invalid even once its slot is in use again.
  HMTX again;
  ASSERT_EQ(DosCreateMutexSem(nullptr, &again, 0, 0), 0u);
  EXPECT_NE(again, m);
  // The closed handle must differ from `again` for this loop to be valid; were they equal, the
  // loop would take and close the mutex that is used further down.
  for (HMTX bad : {m, HMTX(0), HMTX(0xFFFFFFFF)}) {
    EXPECT_EQ(DosRequestMutexSem(bad, 0), ERROR_INVALID_HANDLE) << bad;
    EXPECT_EQ(DosReleaseMutexSem(bad), ERROR_INVALID_HANDLE) << bad;
    EXPECT_EQ(DosCloseMutexSem(bad), ERROR_INVALID_HANDLE) << bad;
  }
  HEV ev;
  ASSERT_EQ(DosCreateEventSem(nullptr, &ev, 0, 0), 0u);
  EXPECT_EQ(DosRequestMutexSem(ev, 0), ERROR_INVALID_HANDLE) << "an event is not a mutex";
  EXPECT_EQ(DosPostEventSem(again), ERROR_INVALID_HANDLE) << "a mutex is not an event";
  EXPECT_EQ(DosCreateMutexSem("\\SEM32\\X", &m, 0, 0), ERROR_INVALID_NAME);
  DosCloseEventSem(ev);
  DosCloseMutexSem(again);
}

// Contended use: every increment made under the mutex survives.
TEST(MutexSem, ExcludesUnderContention) {
  HMTX m;
  ASSERT_EQ(DosCreateMutexSem(nullptr, &m, 0, 0), 0u);
  long counter = 0;
  constexpr int kThreads = 6, kRounds = 20000;
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&] {
      // The nested request means that the first release only lowers the count from 2 to 1; another
      // thread may get in only after the second.
      for (int r = 0; r < kRounds; ++r) {
        DosRequestMutexSem(m, SEM_INDEFINITE_WAIT);
        DosRequestMutexSem(m, SEM_INDEFINITE_WAIT);
        // Read and write are separate steps on a plain variable, so a lapse in exclusion shows as
        // a lost increment: two threads that both read 5 both write 6, and the total falls short
        // of 120000.
        long v = counter;
        counter = v + 1;
        DosReleaseMutexSem(m);
        DosReleaseMutexSem(m);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, long(kThreads) * kRounds);
  EXPECT_EQ(DosCloseMutexSem(m), 0u);
}

// The inline request and release work on the semaphore's own state, and
// every thread's cached id is its own.
TEST(MutexSem, InlinePathIsTheSameMutex) {
  HMTX m;
  HEV ev;
  ASSERT_EQ(DosCreateMutexSem(nullptr, &m, 0, 0), 0u);
  ASSERT_EQ(DosCreateEventSem(nullptr, &ev, 0, 0), 0u);
  // A handle that is no mutex gives a null state, which callers have to check before they pass it
  // to the inline calls.
  EXPECT_EQ(MutexOf(ev), nullptr);
  EXPECT_EQ(MutexOf(0), nullptr);
  MutexState* s = MutexOf(m);
  ASSERT_NE(s, nullptr);
  TID me = CachedThreadId();
  EXPECT_EQ(me, CurrentThreadId());
  // One level is taken through the inline path and one through the call, and further down they are
  // given back crosswise. The count of 2 and the refused third release show that both paths keep
  // the same owner and count.
  ASSERT_EQ(RequestMutex(s, me), 0u);
  ASSERT_EQ(DosRequestMutexSem(m, SEM_IMMEDIATE_RETURN), 0u) << "re-entrant across both paths";
  TID owner;
  ULONG count;
  ASSERT_EQ(DosQueryMutexSem(m, nullptr, &owner, &count), 0u);
  EXPECT_EQ(owner, me);
  EXPECT_EQ(count, 2u);
  std::thread([&] {
    // The id is an argument of the inline calls, so this thread must fetch its own; the captured
    // `me` is the owner's.
    TID other = CachedThreadId();
    EXPECT_EQ(other, CurrentThreadId());
    EXPECT_NE(other, me);
    EXPECT_EQ(ReleaseMutex(s, other), ERROR_NOT_OWNER);
    EXPECT_EQ(RequestMutex(s, other, SEM_IMMEDIATE_RETURN), ERROR_TIMEOUT);
  }).join();
  EXPECT_EQ(DosReleaseMutexSem(m), 0u);
  EXPECT_EQ(ReleaseMutex(s, me), 0u);
  EXPECT_EQ(ReleaseMutex(s, me), ERROR_NOT_OWNER);
  std::thread([&] {
    TID other = CachedThreadId();
    EXPECT_EQ(RequestMutex(s, other), 0u) << "free again";
    EXPECT_EQ(ReleaseMutex(s, other), 0u);
  }).join();
  EXPECT_EQ(DosCloseMutexSem(m), 0u);
  DosCloseEventSem(ev);
}

TEST(EventSem, PostResetAndTheirCodes) {
  HEV e;
  ASSERT_EQ(DosCreateEventSem(nullptr, &e, DC_SEM_SHARED, 0), 0u);
  // Starts at 9 so that the 0 stored by the refused reset can be told from a value left untouched.
  ULONG n = 9;
  EXPECT_EQ(DosResetEventSem(e, &n), ERROR_ALREADY_RESET);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(DosWaitEventSem(e, SEM_IMMEDIATE_RETURN), ERROR_TIMEOUT);
  EXPECT_EQ(DosPostEventSem(e), 0u);
  // The refused post still counts: the query and the later reset both report 2. That reset hands
  // out the count from before it and leaves the event unposted, so the 30 ms wait after it runs
  // out.
  EXPECT_EQ(DosPostEventSem(e), ERROR_ALREADY_POSTED);
  DosQueryEventSem(e, &n);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(DosWaitEventSem(e, SEM_INDEFINITE_WAIT), 0u) << "waiting leaves it posted";
  EXPECT_EQ(DosWaitEventSem(e, 0), 0u);
  EXPECT_EQ(DosResetEventSem(e, &n), 0u);
  EXPECT_EQ(n, 2u);
  auto t0 = Clock::now();
  EXPECT_EQ(DosWaitEventSem(e, 30), ERROR_TIMEOUT);
  EXPECT_GE(Clock::now() - t0, 25ms);
  EXPECT_EQ(DosCloseEventSem(e), 0u);
  EXPECT_EQ(DosPostEventSem(e), ERROR_INVALID_HANDLE);
  ASSERT_EQ(DosCreateEventSem(nullptr, &e, 0, 1), 0u);
  EXPECT_EQ(DosWaitEventSem(e, 0), 0u) << "created posted";
  DosCloseEventSem(e);
}

// A post releases every thread waiting at that moment, even when the event
// is reset again at once; a closing attempt meanwhile is refused.
TEST(EventSem, PostReleasesAllWaitersEvenIfResetAtOnce) {
  HEV e;
  ASSERT_EQ(DosCreateEventSem(nullptr, &e, 0, 0), 0u);
  std::atomic<int> released{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      if (DosWaitEventSem(e, 5000) == 0) released.fetch_add(1);
    });
  // Gives the four threads time to be in their waits. One that came only after the reset would
  // find the event unposted, time out after 5 seconds and leave `released` below 4.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(DosCloseEventSem(e), ERROR_SEM_BUSY);
  DosPostEventSem(e);
  // A waiter that wakes now finds the event unposted again, so its release cannot depend on the
  // event's state at that moment.
  DosResetEventSem(e, nullptr);
  for (auto& t : ts) t.join();
  EXPECT_EQ(released, 4);
  EXPECT_EQ(DosCloseEventSem(e), 0u);
}

// Three unposted events that live as long as the test body. The tests close their muxwait before
// this goes out of scope, so the events outlive the muxwait that names them.
struct Events {
  HEV h[3];
  Events() {
    for (HEV& e : h) DosCreateEventSem(nullptr, &e, 0, 0);
  }
  ~Events() {
    for (HEV e : h) DosCloseEventSem(e);
  }
};

TEST(MuxWaitSem, AnyReportsThePostedRecord) {
  Events ev;
  // The user values differ from the indexes 0 to 2, so a wait that reported the record's position
  // would be noticed.
  SEMRECORD r[3] = {{ev.h[0], 10}, {ev.h[1], 11}, {ev.h[2], 12}};
  HMUX mux;
  ASSERT_EQ(DosCreateMuxWaitSem(nullptr, &mux, 3, r, DC_SEM_SHARED | DCMW_WAIT_ANY), 0u);
  ULONG user = 0;
  EXPECT_EQ(DosWaitMuxWaitSem(mux, 0, &user), ERROR_TIMEOUT);
  std::thread poster([&] {
    // The pulse must fall into the main thread's wait. Before it, the pulse would leave nothing
    // behind and the wait would time out.
    std::this_thread::sleep_for(20ms);
    DosPostEventSem(ev.h[2]);
    DosResetEventSem(ev.h[2], nullptr);  // a pulse still releases the wait
  });
  EXPECT_EQ(DosWaitMuxWaitSem(mux, 5000, &user), 0u);
  EXPECT_EQ(user, 12u);
  // Joining first makes sure the third event is reset again, so that the next wait can only find
  // the second one and report 11.
  poster.join();
  DosPostEventSem(ev.h[1]);
  EXPECT_EQ(DosWaitMuxWaitSem(mux, 0, &user), 0u);
  EXPECT_EQ(user, 11u);
  EXPECT_EQ(DosCloseMuxWaitSem(mux), 0u);
}

TEST(MuxWaitSem, AllNeedsEveryEventPosted) {
  Events ev;
  SEMRECORD r[2] = {{ev.h[0], 1}, {ev.h[1], 2}};
  HMUX mux;
  ASSERT_EQ(DosCreateMuxWaitSem(nullptr, &mux, 2, r, DCMW_WAIT_ALL), 0u);
  ULONG user;
  DosPostEventSem(ev.h[0]);
  EXPECT_EQ(DosWaitMuxWaitSem(mux, 10, &user), ERROR_TIMEOUT);
  // The first event is still posted from before the failed wait: a timeout uses up nothing, and
  // this post completes the set.
  DosPostEventSem(ev.h[1]);
  EXPECT_EQ(DosWaitMuxWaitSem(mux, 0, &user), 0u);
  EXPECT_EQ(DosCloseMuxWaitSem(mux), 0u);
}

TEST(MuxWaitSem, RecordChecks) {
  Events ev;
  HMTX m;
  DosCreateMutexSem(nullptr, &m, 0, 0);
  HMUX mux;
  SEMRECORD dup[2] = {{ev.h[0], 0}, {ev.h[0], 1}};
  SEMRECORD withMutex[2] = {{ev.h[0], 0}, {m, 1}};
  SEMRECORD bogus[1] = {{12345, 0}};
  // These zeroed records are also duplicates of each other and name no semaphore, yet the code
  // that comes back is the one for their number, 65.
  SEMRECORD many[65] = {};
  EXPECT_EQ(DosCreateMuxWaitSem(nullptr, &mux, 2, dup, DCMW_WAIT_ANY), ERROR_DUPLICATE_HANDLE);
  EXPECT_EQ(DosCreateMuxWaitSem(nullptr, &mux, 2, withMutex, DCMW_WAIT_ANY), ERROR_WRONG_TYPE);
  EXPECT_EQ(DosCreateMuxWaitSem(nullptr, &mux, 1, bogus, DCMW_WAIT_ANY), ERROR_INVALID_HANDLE);
  EXPECT_EQ(DosCreateMuxWaitSem(nullptr, &mux, 65, many, DCMW_WAIT_ANY), ERROR_TOO_MANY_SEMAPHORES);
  // With a count of 1 just the first record of `dup` is used, which is valid, so the flags alone
  // cause the refusal: neither kind of wait here, both kinds in the next call.
  EXPECT_EQ(DosCreateMuxWaitSem(nullptr, &mux, 1, dup, 0), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosCreateMuxWaitSem(nullptr, &mux, 1, dup, DCMW_WAIT_ANY | DCMW_WAIT_ALL),
            ERROR_INVALID_PARAMETER);
  // A muxwait without records can be made and closed; it is the wait that is refused, with a code
  // of its own instead of a timeout.
  ASSERT_EQ(DosCreateMuxWaitSem(nullptr, &mux, 0, nullptr, DCMW_WAIT_ANY), 0u);
  ULONG user;
  EXPECT_EQ(DosWaitMuxWaitSem(mux, 0, &user), ERROR_EMPTY_MUXWAIT);
  EXPECT_EQ(DosCloseMuxWaitSem(mux), 0u);
  EXPECT_EQ(DosWaitMuxWaitSem(mux, 0, &user), ERROR_INVALID_HANDLE);
  DosCloseMutexSem(m);
}

// A console break handler as the kernel's: deferred inside holds, else the
// thread leaves for Escape, which ends what it was doing.
thread_local sigjmp_buf escape;
// Entered by the changed instruction pointer and not by a call, so it must never return. It uses
// the calling thread's own buffer, which has to be set before a break can arrive.
void Escape() { siglongjmp(escape, 1); }

ULONG LeaveOnBreak(ExceptionReport* r, ContextRecord* c) {
  if (r->number != XCPT_SIGNAL) return XCPT_CONTINUE_SEARCH;
  // Inside a hold the thread may be halfway through changing shared state, so the break is only
  // noted and the thread goes on where it was.
  if ((threadLocal.hold | threadLocal.breakHold) != 0) {
    threadLocal.deferredBreak = r->info[0];
    return XCPT_CONTINUE_EXECUTION;
  }
  threadLocal.deferredBreak = 0;
  // Changing the context lets the handler return normally first; the jump then happens in the
  // thread's ordinary execution.
  c->eip = ULONG(reinterpret_cast<uintptr_t>(Escape));
  return XCPT_CONTINUE_EXECUTION;
}

// Kernel thread ktid sleeps (in a wait, for these tests).
bool Sleeping(pid_t ktid) {
  char path[64], state = 0;
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", int(ktid));
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return false;
  // The suppressed conversions for the id and the bracketed name do not count, so a full match
  // gives 1.
  int matched = std::fscanf(f, "%*d (%*[^)]) %c", &state);
  std::fclose(f);
  return matched == 1 && state == 'S';
}

// A break that takes a thread out of a wait leaves the semaphore as if the
// thread had never waited: an event or muxwait closes, and a mutex stays
// its owner's, goes to a waiter at its release and closes after that.
TEST(SemaphoreBreaks, TakeAWaiterOutOfItsWaitForGood) {
  ASSERT_EQ(DosSetExceptionHandler(LeaveOnBreak), 0u);
  ASSERT_EQ(DosSetSignalExceptionFocus(1, nullptr), 0u);
  HEV event;
  HMTX mutex;
  HMUX mux;
  ASSERT_EQ(DosCreateEventSem(nullptr, &event, 0, 0), 0u);
  ASSERT_EQ(DosCreateMutexSem(nullptr, &mutex, 0, 1), 0u);
  SEMRECORD record{event, 7};
  ASSERT_EQ(DosCreateMuxWaitSem(nullptr, &mux, 1, &record, DCMW_WAIT_ANY), 0u);
  struct Case {
    const char* name;
    APIRET (*wait)(ULONG handle);
    ULONG handle;
  } cases[] = {
      {"event", [](ULONG h) { return DosWaitEventSem(h, SEM_INDEFINITE_WAIT); }, event},
      {"muxwait", [](ULONG h) { return DosWaitMuxWaitSem(h, SEM_INDEFINITE_WAIT, nullptr); }, mux},
      {"mutex", [](ULONG h) { return DosRequestMutexSem(h, SEM_INDEFINITE_WAIT); }, mutex},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<pid_t> ktid{0};
    std::atomic<int> outcome{-1};  // the wait's result, or 1000 when left
    std::thread waiter([&] {
      // The jump returns here, so this frame must still be live: the wait is called from the same
      // lambda. The signal mask is not saved in the buffer.
      if (sigsetjmp(escape, 0) != 0) {
        outcome = 1000;
        return;
      }
      // Published only after the buffer is set, because the main thread sends the break once it
      // sees this id.
      ktid = pid_t(syscall(SYS_gettid));
      outcome = int(c.wait(c.handle));
    });
    ASSERT_TRUE(qubtest::Eventually([&] { return ktid != 0 && Sleeping(ktid); }));
    // Aimed at the one kernel thread; a signal to the whole process could be taken by another
    // thread.
    ASSERT_EQ(syscall(SYS_tgkill, getpid(), ktid.load(), SIGINT), 0);
    waiter.join();
    EXPECT_EQ(outcome, 1000);
  }
  // Each close would be refused as busy if the waiter that left were still counted. The muxwait
  // goes first because it refers to the event.
  EXPECT_EQ(DosCloseMuxWaitSem(mux), 0u);
  EXPECT_EQ(DosCloseEventSem(event), 0u);
  TID owner;
  ASSERT_EQ(DosQueryMutexSem(mutex, nullptr, &owner, nullptr), 0u);
  EXPECT_EQ(owner, CurrentThreadId());
  // Should be waiting when the mutex is released 20 ms later. If the release went to the waiter
  // that left, this request would run into its 2 second limit.
  std::thread next([&] { EXPECT_EQ(DosRequestMutexSem(mutex, 2000), 0u); DosReleaseMutexSem(mutex); });
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(DosReleaseMutexSem(mutex), 0u);
  next.join();
  EXPECT_EQ(DosCloseMutexSem(mutex), 0u);
  EXPECT_EQ(DosSetSignalExceptionFocus(0, nullptr), 0u);
}

// Breaks that land anywhere in a mutex's request and release, in its wait
// and wake-up, in event waits and posts, and in a wait for any of several
// events: each one is one trap 21, and afterwards the mutex is whole (free,
// nobody's) and closes, and no semaphore slot is lost.
TEST(SemaphoreBreaks, LeaveEverySemaphoreWhole) {
  for (const char* mode : {"mutex", "contended", "semaphore", "events"}) {
    // Each mode gets a process of its own, so a hang or crash there ends in a failed comparison
    // with the mode's name.
    auto r = qubtest::Run("prog_semaphorebreaks", {mode});
    EXPECT_EQ(r.exitCode, 0) << mode << r.err;
    EXPECT_EQ(qubtest::Lines(r.out),
              (std::vector<std::string>{"breaks 3000, other traps 0, mutex free, close 0",
                                        "slots lost 0"}))
        << mode;
  }
}

}  // namespace
