#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <sched.h>

#include "concurrency/fixtures.h"

namespace {

using qubtest::Worker;

constexpr int kWorkers = 8;

struct Shared {
  uint32_t mutex = 0;
  ZRT_Semaphore* sem = nullptr;     // 3 units for 8 threads
  ZRT_Semaphore* turn[kWorkers];    // pairs 2p, 2p+1 take turns
  std::atomic<unsigned> limit{UINT_MAX};
  long counter = 0;  // guarded by mutex
};

// One round of a worker: wait for its turn and hand the turn to its
// partner (a lost wake-up stops the pair for good), the kernel mutex, a
// shared semaphore that makes threads sleep in its event, now and then a
// system call and the C library's allocator lock.
void Round(Worker* w) {
  auto* s = static_cast<Shared*>(w->context);
  if (w->progress >= s->limit) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    return;
  }
  int i = w->pattern;
  ZRT_BOOLEAN taken;
  ZRT_AcquireSemaphore(s->turn[i], 0, &taken);
  ZRT_ReleaseSemaphore(s->turn[i ^ 1]);
  ZRT_LockMutex(s->mutex);
  ZRT_LockMutex(s->mutex);
  ++s->counter;
  ZRT_FreeMutex(s->mutex);
  ZRT_FreeMutex(s->mutex);
  ZRT_AcquireSemaphore(s->sem, 0, &taken);
  ZRT_ReleaseSemaphore(s->sem);
  unsigned n = w->progress.fetch_add(1);
  if (n % 64 == 0) sched_yield();
  if (n % 256 == 0) std::free(std::malloc(64 + n % 1000));
}

// What the suspender found wrong; counted, never reported while threads
// are stopped (reporting allocates, and a stopped thread may hold the
// allocator's lock).
struct Faults {
  int suspend = 0, sync = 0, outside = 0, moved = 0, resume = 0;
};

void CheckStopped(Worker& w, Faults& f, bool watch) {
  uint32_t top = 0, length = 0;
  uint8_t regs[256];
  if (ZRT_SyncThreadState(w.tid, &top, regs, sizeof regs, &length) != 0 || length != 32) {
    ++f.sync;
    return;
  }
  uint32_t esp;
  std::memcpy(&esp, regs + 12, 4);
  if (esp != top || !w.stack.Holds(top)) ++f.outside;
  if (watch) {
    unsigned before = w.progress;
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(30);
    while (std::chrono::steady_clock::now() < until) {
    }
    if (w.progress != before) ++f.moved;
  }
}

// Eight threads lock, unlock, wait and post while this thread suspends and
// resumes them thousands of times, one at a time and all together through
// the collector's entries. Every capture must lie in its thread's stack,
// a stopped thread must not move, and nothing may deadlock or lose a
// wake-up: after the suspensions every pair still completes a further
// stretch of rounds, and every increment survives.
TEST(SuspendStress, WorkersKeepWorkingUnderSuspension) {
  qubtest::InitRegistries();
  Shared shared;
  ZRT_NewMutex(&shared.mutex);
  ASSERT_EQ(ZRT_CreateSemaphore(&shared.sem, 3, 8), 0u);
  for (int i = 0; i < kWorkers; ++i) ASSERT_EQ(ZRT_CreateSemaphore(&shared.turn[i], 1 - i % 2, 1), 0u);
  constexpr int kSuspensions = 6000, kCollectionEvery = 50, kTail = 2000;
  Worker w[kWorkers];
  for (int i = 0; i < kWorkers; ++i) {
    w[i].work = Round;
    w[i].context = &shared;
    w[i].pattern = uint8_t(i);
    ASSERT_TRUE(w[i].Start());
  }
  Faults f;
  for (int k = 0; k < kSuspensions; ++k) {
    Worker& x = w[k % kWorkers];
    if (ZRT_SuspendThread(x.tid) != 0) {
      ++f.suspend;
      continue;
    }
    CheckStopped(x, f, k % 16 == 0);
    if (ZRT_ResumeThread(x.tid) != 0) ++f.resume;
    if (k % kCollectionEvery == 0) {
      ZRT_PrepareToGC();
      for (Worker& y : w)
        if (y.coroutine.registerLength != 80 || !y.stack.Holds(y.coroutine.stackTop)) ++f.outside;
      ZRT_FreeAfterGC();
    }
  }
  EXPECT_EQ(f.suspend, 0);
  EXPECT_EQ(f.sync, 0);
  EXPECT_EQ(f.outside, 0);
  EXPECT_EQ(f.moved, 0);
  EXPECT_EQ(f.resume, 0);
  unsigned most = 0;
  for (Worker& x : w) most = std::max(most, x.progress.load());
  shared.limit = most + kTail;
  bool completed = qubtest::Eventually([&] {
    return std::all_of(w, w + kWorkers, [&](Worker& x) { return x.progress >= shared.limit; });
  }, 60000);
  ASSERT_TRUE(completed) << "deadlock or lost wake-up";
  long rounds = 0;
  for (Worker& x : w) {
    ASSERT_TRUE(x.Finish());
    rounds += x.progress;
  }
  EXPECT_EQ(shared.counter, rounds);
  EXPECT_EQ(shared.sem->count, 3);
  EXPECT_EQ(ZRT_DeleteSemaphore(shared.sem), 0u);
  for (ZRT_Semaphore* t : shared.turn) EXPECT_EQ(ZRT_DeleteSemaphore(t), 0u);
  ZRT_DelMutex(&shared.mutex);
}

}  // namespace
