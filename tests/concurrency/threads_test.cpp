/*
 * Exercises counting semaphores, urgency mapping, thread creation, event waits, the thread ring,
 * collection and kernel mutexes. Most cases call the runtime in this process and check both the
 * returned code and the fields left in its records. Cases that trap or end the process run
 * prog_threads as a child and judge its output and exit status. The thread ring and the main
 * thread's record are shared by the whole process, so a test that changes them has to put them
 * back. Progress of other threads is polled with Eventually instead of being assumed after a fixed
 * delay.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <sys/mman.h>
#include <thread>
#include <vector>

#include "concurrency/fixtures.h"
#include "concurrency/threads.h"
#include "harness/child.h"
#include "platform/semaphores.h"
#include "platform/threads.h"

namespace {

using qubtest::Eventually;
using qubtest::Worker;

TEST(CountingSemaphore, CreationChecksItsCounts) {
  // A maximum below 1, or an initial count outside 0 to maximum, is refused with 87. So 3/2 fails
  // while 2/2, which starts full, is accepted.
  struct Case {
    int32_t initial, maximum;
    uint32_t want;
  } cases[] = {{0, 0, 87}, {3, 2, 87}, {-1, 4, 87}, {0, -1, 87}, {0, 1, 0}, {2, 2, 0}};
  for (const Case& c : cases) {
    ZRT_Semaphore* s = nullptr;
    EXPECT_EQ(ZRT_CreateSemaphore(&s, c.initial, c.maximum), c.want) << c.initial << "/" << c.maximum;
    if (s) {
      EXPECT_EQ(s->count, c.initial);
      EXPECT_EQ(s->maximum, c.maximum);
      EXPECT_EQ(ZRT_DeleteSemaphore(s), 0u);
    }
  }
}

// Number of posts the event has had since its last reset.
os2::ULONG PostCount(uint32_t event) {
  os2::ULONG n = 0;
  os2::DosQueryEventSem(event, &n);
  return n;
}

// The blocking form on a count of 0 is left out of the table because nobody would release it. A
// failed try still returns 0; just the taken flag tells it from a success.
TEST(CountingSemaphore, AcquireReportsTheUnitAndReleaseStopsAtTheMaximum) {
  struct Case {
    ZRT_BOOLEAN tryOnly;
    int32_t initial;
    ZRT_BOOLEAN taken;
    int32_t after;
  } cases[] = {{1, 0, 0, 0}, {1, 2, 1, 1}, {0, 2, 1, 1}};
  for (const Case& c : cases) {
    ZRT_Semaphore* s;
    ASSERT_EQ(ZRT_CreateSemaphore(&s, c.initial, 5), 0u);
    // 7 is neither answer, so a call that leaves the flag unwritten fails the comparison.
    ZRT_BOOLEAN taken = 7;
    EXPECT_EQ(ZRT_AcquireSemaphore(s, c.tryOnly, &taken), 0u);
    EXPECT_EQ(taken, c.taken) << int(c.tryOnly) << "/" << c.initial;
    EXPECT_EQ(s->count, c.after) << int(c.tryOnly) << "/" << c.initial;
    ZRT_DeleteSemaphore(s);
  }
  ZRT_Semaphore* s;
  ASSERT_EQ(ZRT_CreateSemaphore(&s, 2, 2), 0u);
  // Releasing at the maximum is no error: the count stays at 2, yet the event is still posted.
  EXPECT_EQ(ZRT_ReleaseSemaphore(s), 0u);
  EXPECT_EQ(s->count, 2);
  EXPECT_GT(PostCount(s->event), 0u);
  ZRT_DeleteSemaphore(s);
}

// Consumers block on an empty semaphore and are woken by every release;
// a lost wake-up would leave one of them waiting for ever.
TEST(CountingSemaphore, BlockingAcquiresSeeEveryRelease) {
  ZRT_Semaphore* s;
  ASSERT_EQ(ZRT_CreateSemaphore(&s, 0, 1 << 30), 0u);
  constexpr int kConsumers = 4, kProducers = 2, kUnits = 20000;
  std::atomic<int> consumed{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kConsumers; ++i)
    ts.emplace_back([&] {
      ZRT_BOOLEAN taken;
      // Each consumer takes 20000 * 2 / 4 = 10000 units. The division must come out even, or the
      // consumers' total would not match what the producers release and the final count of 0 would
      // not hold.
      for (int u = 0; u < kUnits * kProducers / kConsumers; ++u) {
        ASSERT_EQ(ZRT_AcquireSemaphore(s, 0, &taken), 0u);
        consumed.fetch_add(1);
      }
    });
  for (int i = 0; i < kProducers; ++i)
    ts.emplace_back([&] {
      for (int u = 0; u < kUnits; ++u) ZRT_ReleaseSemaphore(s);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(consumed, kUnits * kProducers);
  EXPECT_EQ(s->count, 0);
  EXPECT_EQ(ZRT_DeleteSemaphore(s), 0u);
}

TEST(Urgency, MapsOntoPriorityClassesInOrder) {
  // Each class spans 32 urgencies and delta is the offset inside it: -1 is 31 above -32, so class
  // 1 delta 31, and 95 is 31 above 64, so class 4 delta 31. Values outside -32 to 95 are clamped
  // to the nearest end.
  struct Case {
    int32_t urgency;
    uint32_t cls;
    int32_t delta;
  } cases[] = {{-100, 1, 0}, {-33, 1, 0}, {-32, 1, 0}, {-1, 1, 31}, {0, 2, 0},
               {31, 2, 31},  {32, 3, 0},  {95, 4, 31}, {96, 4, 31}, {200, 4, 31}};
  for (const Case& c : cases) {
    threads::Priority p = threads::UrgencyPriority(c.urgency);
    EXPECT_EQ(p.cls, c.cls) << c.urgency;
    EXPECT_EQ(p.delta, c.delta) << c.urgency;
  }
}

// Filled in by RecordStart on the new thread and read by the test once ran is true. myId starts at
// 7 because the expected id is 0, which a zero start could not tell from a call that stored
// nothing.
struct Started {
  uint32_t tid = 0, handle = 0, myId = 7, priority = 0;
  void* param = nullptr;
  std::atomic<bool> ran{false};
};

void RecordStart(ZRT_ADDRESS param) {
  auto* s = static_cast<Started*>(param);
  s->tid = ZRT_CurrentThread();
  ZRT_MyThreadHandle(&s->handle);
  ZRT_GetMyThreadId(&s->myId);
  os2::TIB* tib;
  os2::DosGetInfoBlocks(&tib, nullptr);
  s->priority = tib->tib_ptib2->tib2_ulpri;
  s->param = param;
  // Stored last: the atomic store publishes the plain fields above to the thread that sees ran
  // become true.
  s->ran = true;
}

// A new thread waits for its resumption, then runs proc(param) at the
// priority its urgency maps to.
TEST(CreateThread, RunsProcWithParamOnceResumed) {
  for (int32_t urgency : {-100, 0}) {
    Started s;
    uint32_t tid = 0;
    ASSERT_EQ(ZRT_CreateThread(&tid, RecordStart, 0, &s, urgency), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(s.ran);
    ASSERT_EQ(ZRT_ResumeThread(tid), 0u);
    ASSERT_TRUE(Eventually([&] { return s.ran.load(); }));
    EXPECT_EQ(s.tid, tid);
    EXPECT_EQ(s.handle, tid);
    EXPECT_EQ(s.myId, 0u);
    EXPECT_EQ(s.param, &s);
    threads::Priority p = threads::UrgencyPriority(urgency);
    // The class sits above the low byte and delta in it: urgency -100 gives 1 << 8 | 0 = 256,
    // urgency 0 gives 512.
    EXPECT_EQ(s.priority, p.cls << 8 | uint32_t(p.delta)) << urgency;
  }
}

TEST(CreateThread, DeletedBeforeItRunsNeverRuns) {
  Started s;
  uint32_t tid;
  ASSERT_EQ(ZRT_CreateThread(&tid, RecordStart, 0, &s, 0), 0u);
  EXPECT_EQ(ZRT_DeleteThread(&tid), 0u);
  // Suspending fails once the tid names no thread any more, so this waits for the thread to be
  // gone before ran is checked.
  EXPECT_TRUE(Eventually([&] { return ZRT_SuspendThread(tid) != 0; }));
  EXPECT_FALSE(s.ran);
}

TEST(WaitEvents, ReturnsOnceAnyEventIsPosted) {
  uint32_t ev[3];
  for (uint32_t& e : ev) ASSERT_EQ(threads::CreateEvent(&e), 0u);
  std::atomic<bool> back{false};
  std::thread waiter([&] {
    EXPECT_EQ(ZRT_WaitEvents(ev, 3), 0u);
    back = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(back);
  // Posts the middle event, so a wait that looked at just the first or last entry would hang in
  // the join.
  EXPECT_EQ(threads::PostEvent(ZRT_SemaphoreToEvent(ev[1])), 0u);
  EXPECT_EQ(threads::PostEvent(ev[1]), 0u) << "posting a posted event is no failure";
  waiter.join();
  // Reset after the join, so the event stays posted until the waiter has returned.
  EXPECT_EQ(threads::ResetEvent(ev[1]), 0u);
  EXPECT_EQ(threads::ResetEvent(ev[1]), 0u) << "nor is resetting a reset one";
  threads::PostEvent(ev[0]);
  EXPECT_EQ(threads::WaitEvent(ev[0]), 0u);
  // The array holds three handles, so the count has to be refused before any entry past them is
  // read.
  EXPECT_EQ(ZRT_WaitEvents(ev, 65), uint32_t(os2::ERROR_TOO_MANY_SEMAPHORES));
  for (uint32_t e : ev) EXPECT_EQ(threads::CloseEvent(e), 0u);
}

// The ring seen from its head: every record once, links consistent.
std::vector<ZRT_Thread*> Ring() {
  std::vector<ZRT_Thread*> out;
  ZRT_Thread* head = threads::ThreadRing();
  if (!head) return out;
  ZRT_Thread* t = head;
  // The limit of 100 records ends the walk if a damaged ring never leads back to its head.
  do {
    EXPECT_EQ(t->next->prev, t);
    out.push_back(t);
  } while ((t = t->next) != head && out.size() < 100);
  return out;
}

TEST(ThreadRing, InsertsAtTheTailAndMovesTheHeadOnlyWhenItLeaves) {
  qubtest::InitRegistries();
  ZRT_Thread* main = &threads::mainThread;
  ASSERT_EQ(Ring(), std::vector<ZRT_Thread*>{main});
  EXPECT_EQ(main->flags, uint32_t(ZRT_THREAD_STATIC));
  EXPECT_EQ(main->eventCount, 1u);
  EXPECT_EQ(main->events[0], main->event);
  EXPECT_EQ(ZRT_GetCurrent()->magic, ZRT_COROUTINE_MAGIC);
  // These records live on this stack frame, so both must leave the ring before the test returns.
  ZRT_Thread a{}, b{};
  ZRT_RegisterThread(&a);
  ZRT_RegisterThread(&b);
  EXPECT_EQ(Ring(), (std::vector<ZRT_Thread*>{main, &a, &b}));
  // Main is the head here, so its removal makes the next record, a, the new head.
  ZRT_UnregisterThread(main);
  EXPECT_EQ(main->next, nullptr);
  EXPECT_EQ(main->prev, nullptr);
  EXPECT_EQ(Ring(), (std::vector<ZRT_Thread*>{&a, &b}));
  ZRT_UnregisterThread(&b);
  ZRT_UnregisterThread(&a);
  EXPECT_EQ(threads::ThreadRing(), nullptr) << "the only record left";
  // Later tests in this process expect the main thread to be registered, alone.
  ZRT_RegisterThread(main);
  EXPECT_EQ(main->next, main);
  EXPECT_EQ(main->prev, main);
  EXPECT_EQ(Ring(), std::vector<ZRT_Thread*>{main});
}

// A coroutine record whose first page (stack top, links, most of the jump
// buffer) can be made read-only while the rest stays writable.
struct SplitRecord {
  static constexpr size_t kPage = 4096, kHead = 64;
  uint8_t* base = static_cast<uint8_t*>(
      mmap(nullptr, 3 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  // The record begins 64 bytes before the first page boundary, at base + 4032, so just its first
  // 64 bytes fall under Freeze. base must be declared before this member, which is computed from
  // it.
  ZRT_Coroutine* record = reinterpret_cast<ZRT_Coroutine*>(base + kPage - kHead);
  void Freeze(bool on) { mprotect(base, kPage, on ? PROT_READ : PROT_READ | PROT_WRITE); }
  ~SplitRecord() { munmap(base, 3 * kPage); }
};

// Every coroutine's roots are recorded; GC-aware threads are stopped for
// the collection and run again afterwards, the others never stop. A thread
// that is not GC-aware runs on, so the collector writes nothing of its
// coroutine's record but the register area and its length (the first page
// of one such record is read-only during the collection: a write faults).
TEST(Collection, StopsGcAwareThreadsAndRecordsEveryCoroutine) {
  qubtest::InitRegistries();
  struct Case {
    uint32_t flags;
    bool stopped;
  } cases[] = {{ZRT_THREAD_NOT_GC_AWARE, false}, {0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stopped ? "GC-aware" : "not GC-aware");
    Worker w[2];
    SplitRecord split;
    ASSERT_NE(split.base, MAP_FAILED);
    // Set before Start, so that the worker runs on the split record.
    w[0].own = split.record;
    for (int i = 0; i < 2; ++i) {
      w[i].flags = c.flags;
      w[i].pattern = uint8_t(0x50 + i);
      ASSERT_TRUE(w[i].Start());
    }
    // Left writable for GC-aware workers, whose stackTop, in that first page, is expected to be
    // set by the collection.
    if (!c.stopped) split.Freeze(true);
    uint32_t runningTop = w[0].own->stackTop;
    ZRT_PrepareToGC();
    // Read after the stop, so any later change in a stopped worker's count means it still ran.
    unsigned before[2] = {w[0].progress, w[1].progress};
    for (int i = 0; i < 2; ++i) {
      ZRT_Coroutine& co = *w[i].own;
      if (c.stopped) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(w[i].progress, before[i]) << i;
      } else {
        EXPECT_TRUE(Eventually([&] { return w[i].progress != before[i]; })) << i;
      }
      if (c.stopped) {
        // 80 is 32 bytes of registers followed by the 48-byte jump buffer; esp is the word at
        // offset 12 of the registers. A thread left running has no registers captured, hence 48
        // below.
        ASSERT_EQ(co.registerLength, 80u) << "registers, then the jump buffer";
        uint32_t esp;
        std::memcpy(&esp, co.registerArea + 12, 4);
        EXPECT_EQ(esp, co.stackTop);
        EXPECT_TRUE(w[i].stack.Holds(co.stackTop)) << std::hex << co.stackTop;
        EXPECT_EQ(std::memcmp(co.registerArea + 32, &co.jmpbuf, 48), 0);
      } else {
        ASSERT_EQ(co.registerLength, 48u);
        EXPECT_EQ(std::memcmp(co.registerArea, &co.jmpbuf, 48), 0) << "the saved context";
      }
    }
    if (!c.stopped) {
      EXPECT_EQ(w[0].own->stackTop, runningTop);
    }
    ZRT_Coroutine* mine = ZRT_GetCurrent();
    EXPECT_EQ(mine->registerLength, 80u) << "the collector's own, synced";
    EXPECT_EQ(mine->stackTop, 0u) << "it runs: no stack top";
    ZRT_FreeAfterGC();
    // Made writable after ZRT_FreeAfterGC, so a write to the first page during that call would
    // fault as well.
    split.Freeze(false);
    EXPECT_TRUE(Eventually([&] { return w[0].progress != before[0] && w[1].progress != before[1]; }));
    // Both workers must be finished before the scope ends: split is declared after w, so its pages
    // are unmapped first.
    for (Worker& x : w) ASSERT_TRUE(x.Finish());
  }
  EXPECT_EQ(Ring().size(), 1u);
}

// Kernel mutex failures are trap 19.
TEST(KernelMutex, FailuresAreTrap19) {
  // The trap ends the process, so each mode needs a child of its own.
  for (const char* mode : {"lock-bad", "free-unowned", "delete-busy"}) {
    auto r = qubtest::Run("prog_threads", {mode});
    // rfind with start 0 can match at the very beginning only, which makes this a prefix test;
    // text after the first line is ignored.
    EXPECT_EQ(r.out.rfind("#RTS: unhandled exception #19: RTS internal error\r\n", 0), 0u)
        << mode << ": " << r.out;
    EXPECT_NE(r.exitCode, 0) << mode;
  }
}

TEST(KernelThreads, WorkThroughTheExportedEntries) {
  auto r = qubtest::Run("prog_threads", {"run"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "4 threads done\r\n");
}

// On the original platform ending thread 1 ends the process.
TEST(KernelThreads, EndingTheMainThreadEndsTheProcess) {
  qubtest::ChildOptions o;
  // Bounds the run: if the waiting thread kept the process alive, the child would be killed and
  // r.signal would be nonzero.
  o.timeoutSeconds = 10;
  auto r = qubtest::Run("prog_threads", {"exit-main"}, o);
  EXPECT_EQ(r.signal, 0) << "still running when killed";
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ending thread 1\r\n");
}

}  // namespace
