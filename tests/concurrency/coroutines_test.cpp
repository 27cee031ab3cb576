#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <sys/mman.h>
#include <vector>

#include "concurrency/fixtures.h"
#include "concurrency/threads.h"
#include "exceptions/handler.h"
#include "harness/child.h"
#include "qub230m/COROUTINES.h"

namespace {

using qubtest::Word;
using qubtest::Worker;

constexpr uint32_t kWorkspace = 64 * 1024;

// A workspace with a coroutine in it.
struct Co {
  alignas(16) uint8_t space[kWorkspace];
  ZRT_Coroutine* c = nullptr;
  void Make(ZRT_PROC body, uint16_t protection = 0) {
    COROUTINES_NEWCOROUTINE(body, space, sizeof space, &c, protection);
  }
  bool HoldsStackTop() const {
    return c->stackTop >= c->stackLimit && c->stackTop <= c->stackBottom;
  }
};

// Two coroutines and the main one pass a counter around; every party sees
// itself as current and the right coroutine as the one it came from.
struct PingPong {
  Co a, b;
  ZRT_Coroutine* main = nullptr;
  long rounds = 0, limit = 0;
  int wrongCurrent = 0, wrongFrom = 0;
};
PingPong* game;

void Check(ZRT_Coroutine* self, ZRT_Coroutine* from, ZRT_Coroutine* expectedFrom) {
  if (COROUTINES_CURRENT() != self) ++game->wrongCurrent;
  if (from != expectedFrom) ++game->wrongFrom;
}

void BodyA() {
  ZRT_Coroutine* from;
  for (;;) {
    ++game->rounds;
    COROUTINES_TRANSFER(&from, game->b.c);
    Check(game->a.c, from, game->a.c);
    if (game->rounds == game->limit) {
      COROUTINES_TRANSFER(&from, game->main);
      Check(game->a.c, from, game->a.c);
    }
  }
}

void BodyB() {
  ZRT_Coroutine* from;
  for (;;) {
    COROUTINES_TRANSFER(&from, game->a.c);
    Check(game->b.c, from, game->b.c);
  }
}

TEST(Coroutines, PingPongBetweenTwoWorkspaces) {
  qubtest::InitRegistries();
  auto* g = new PingPong;
  game = g;
  g->main = COROUTINES_CURRENT();
  g->a.Make(BodyA);
  g->b.Make(BodyB);
  for (long limit : {1L, 1000L, 100000L}) {
    g->limit = limit;
    ZRT_Coroutine* from;
    COROUTINES_TRANSFER(&from, g->a.c);
    EXPECT_EQ(from, g->main);
    EXPECT_EQ(COROUTINES_CURRENT(), g->main);
    EXPECT_EQ(g->rounds, limit);
    EXPECT_EQ(g->main->stackTop, 0u) << "a running coroutine has no stack top";
    EXPECT_TRUE(g->a.HoldsStackTop());
    EXPECT_TRUE(g->b.HoldsStackTop());
  }
  EXPECT_EQ(g->wrongCurrent, 0);
  EXPECT_EQ(g->wrongFrom, 0);
  // game stays allocated: its coroutines stay in the ring for good.
}

TEST(Coroutines, TransferToTheCurrentOneChangesNothing) {
  qubtest::InitRegistries();
  ZRT_Coroutine* self = COROUTINES_CURRENT();
  ZRT_Coroutine* from = nullptr;
  ZRT_JmpBuf before = self->jmpbuf;
  COROUTINES_TRANSFER(&from, self);
  EXPECT_EQ(from, self);
  EXPECT_EQ(COROUTINES_CURRENT(), self);
  EXPECT_EQ(self->stackTop, 0u);
  EXPECT_EQ(std::memcmp(&before, &self->jmpbuf, sizeof before), 0);
}

// Values that live in callee-saved registers across transfers survive them.
uint32_t Mix(uint32_t seed, bool transfer, ZRT_Coroutine* other) {
  uint32_t a = seed, b = seed * 3, c = seed ^ 0x55, d = seed + 7, e = seed << 2, f = ~seed;
  ZRT_Coroutine* from;
  for (int i = 0; i < 64; ++i) {
    a += b ^ c;
    b = b * 31 + d;
    c ^= e + i;
    d += f >> 3;
    e = e * 5 + a;
    f ^= a + b;
    if (transfer) COROUTINES_TRANSFER(&from, other);
  }
  return a ^ b ^ c ^ d ^ e ^ f;
}

struct Registers {
  Co other;
  ZRT_Coroutine* main;
  uint32_t got = 0;
};
Registers* regs;

void Clobber() {
  ZRT_Coroutine* from;
  for (;;) {
    // Clobbers every register a caller may hold values in.
    asm volatile("movl $0x5A5A5A5A, %%eax\n\tmovl %%eax, %%ecx\n\tmovl %%eax, %%edx\n\t"
                 "movl %%eax, %%esi\n\tmovl %%eax, %%edi" ::: "eax", "ecx", "edx", "esi", "edi");
    COROUTINES_TRANSFER(&from, regs->main);
  }
}

TEST(Coroutines, CalleeSavedRegistersSurviveTransfers) {
  qubtest::InitRegistries();
  regs = new Registers;
  regs->main = COROUTINES_CURRENT();
  regs->other.Make(Clobber);
  EXPECT_EQ(Mix(12345, true, regs->other.c), Mix(12345, false, nullptr));
}

// The ring's records from its head (at most 10000: a cut ring may not come
// back to its head).
std::vector<ZRT_Coroutine*> RingRecords() {
  ZRT_LockCoroutines();
  std::vector<ZRT_Coroutine*> out;
  ZRT_Coroutine* r = threads::CoroutineRing();
  do out.push_back(r);
  while ((r = r->next) != threads::CoroutineRing() && out.size() < 10000);
  ZRT_UnlockCoroutines();
  return out;
}

size_t RingSize() { return RingRecords().size(); }

TEST(Coroutines, NewCoroutineJoinsTheRingWithItsStack) {
  qubtest::InitRegistries();
  auto* w = new Co;
  size_t before = RingSize();
  w->Make(BodyB, 1);
  ZRT_Coroutine* c = w->c;
  EXPECT_EQ(static_cast<void*>(c), static_cast<void*>(w->space));
  EXPECT_EQ(c->magic, ZRT_COROUTINE_MAGIC);
  EXPECT_EQ(c->protection, 1);
  EXPECT_EQ(c->attachedSource, -1);
  EXPECT_EQ(c->frameHead, nullptr);
  EXPECT_EQ(c->stackBottom, (Word(w->space) + kWorkspace) & ~15u);
  EXPECT_GE(c->stackLimit, Word(w->space) + ZRT_COROUTINE_SIZE);
  EXPECT_EQ(c->stackTop, c->stackBottom);
  EXPECT_GT(c->jmpbuf.esp, c->stackLimit) << "the start context is on its own stack";
  EXPECT_LT(c->jmpbuf.esp, c->stackBottom);
  EXPECT_EQ(c->prev->next, c);
  EXPECT_EQ(c->next, threads::CoroutineRing()) << "inserted before the head";
  EXPECT_EQ(RingSize(), before + 1);
}

// A workspace made into a coroutine again replaces its old record in the
// ring: every other record stays, and the new one is there once.
TEST(Coroutines, ReusedWorkspaceKeepsTheRingWhole) {
  qubtest::InitRegistries();
  auto* w = new Co[4];  // stays: its coroutines stay in the ring
  size_t before = RingSize();
  for (int i = 0; i < 4; ++i) w[i].Make(BodyB);
  w[1].Make(BodyA);
  std::vector<ZRT_Coroutine*> ring = RingRecords();
  EXPECT_EQ(ring.size(), before + 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(std::count(ring.begin(), ring.end(), w[i].c), 1) << i;
  EXPECT_EQ(w[1].c->body, BodyA);
}

// A workspace whose coroutine has run (and left its frames on the stack)
// is made into a new coroutine, which runs its own body there.
struct Again {
  Co co;
  ZRT_Coroutine* main = nullptr;
  int first = 0, second = 0;
};
Again* again;

template <int Again::*counter>
void CountAndGoBack() {
  ZRT_Coroutine* from;
  for (;;) {
    ++(again->*counter);
    COROUTINES_TRANSFER(&from, again->main);
  }
}

TEST(Coroutines, WorkspaceOfACoroutineThatRanIsMadeAgain) {
  qubtest::InitRegistries();
  again = new Again;  // stays: its coroutine stays in the ring
  again->main = COROUTINES_CURRENT();
  size_t before = RingSize();
  ZRT_Coroutine* from;
  again->co.Make(CountAndGoBack<&Again::first>);
  COROUTINES_TRANSFER(&from, again->co.c);
  again->co.Make(CountAndGoBack<&Again::second>);
  COROUTINES_TRANSFER(&from, again->co.c);
  COROUTINES_TRANSFER(&from, again->co.c);
  EXPECT_EQ(again->first, 1);
  EXPECT_EQ(again->second, 2);
  EXPECT_EQ(RingSize(), before + 1);
}

// A refused workspace never enters the ring.
TEST(Coroutines, RefusedWorkspacesStayOutOfTheRing) {
  qubtest::InitRegistries();
  static uint8_t space[ZRT_COROUTINE_SIZE + 64];
  for (uint32_t size : {ZRT_COROUTINE_SIZE - 1, ZRT_COROUTINE_SIZE, ZRT_COROUTINE_SIZE + 64}) {
    static uint32_t tried;
    tried = size;
    size_t before = RingSize();
    EXPECT_TRUE(exc::Protect([] {
      ZRT_Coroutine* c;
      COROUTINES_NEWCOROUTINE(BodyB, space, tried, &c, 0);
    }, nullptr)) << size;
    EXPECT_EQ(RingSize(), before) << size;
  }
}

// A workspace whose given size runs past writable memory is trapped before
// the thread holds off suspension (a hold left behind by the trap would make
// the next collection wait for ever) and never enters the ring.
TEST(Coroutines, WorkspacePastWritableMemoryTrapsAndLeavesNoHold) {
  qubtest::InitRegistries();
  constexpr size_t kPage = 4096;
  static uint8_t* base;
  base = static_cast<uint8_t*>(
      mmap(nullptr, 3 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(base, MAP_FAILED);
  ASSERT_EQ(mprotect(base + 2 * kPage, kPage, PROT_NONE), 0);
  size_t before = RingSize();
  EXPECT_TRUE(exc::Protect([] {
    ZRT_Coroutine* c;
    COROUTINES_NEWCOROUTINE(BodyB, base, 3 * kPage, &c, 0);
  }, nullptr));
  EXPECT_EQ(os2::threadLocal.hold, 0u);
  EXPECT_EQ(RingSize(), before);
  munmap(base, 3 * kPage);
}

TEST(Coroutines, AttachDetachAndProtection) {
  qubtest::InitRegistries();
  ZRT_Coroutine* self = COROUTINES_CURRENT();
  COROUTINES_ATTACH(5);
  EXPECT_TRUE(COROUTINES_IsATTACHED(5));
  EXPECT_EQ(COROUTINES_HANDLER(5), self);
  EXPECT_EQ(self->attachedSource, 5);
  COROUTINES_DETACH(5);
  EXPECT_FALSE(COROUTINES_IsATTACHED(5));
  EXPECT_EQ(COROUTINES_HANDLER(5), nullptr);
  EXPECT_EQ(self->attachedSource, -1);

  uint16_t old = 9;
  ZRT_PROTECT(&old, 1);
  EXPECT_EQ(old, 0);
  EXPECT_EQ(COROUTINES_PROT(), 1);
  COROUTINES_LISTEN(0);
  EXPECT_EQ(COROUTINES_PROT(), 1) << "LISTEN leaves the protection as it was";
  ZRT_PROTECT(&old, 0);
  EXPECT_EQ(old, 1);
}

// A coroutine that raises under a frame of its own handles the exception
// there; the armed frame of the coroutine that transferred to it never sees
// it, and each chain is left as it was.
struct Catcher {
  Co co;
  ZRT_Coroutine* main = nullptr;
  bool caught = false;
  ZRT_Frame* headAfter = reinterpret_cast<ZRT_Frame*>(1);
};
Catcher* catcher;

void CatchOwn() {
  catcher->caught = exc::Protect([] { ZRT_TRAP_F(ZRT_wholeDivException); }, nullptr);
  catcher->headAfter = COROUTINES_CURRENT()->frameHead;
  ZRT_Coroutine* from;
  for (;;) COROUTINES_TRANSFER(&from, catcher->main);
}

TEST(Coroutines, ExceptionsAreHandledByTheRaisingCoroutinesFrames) {
  qubtest::InitRegistries();
  catcher = new Catcher;
  catcher->main = COROUTINES_CURRENT();
  catcher->co.Make(CatchOwn);
  ZRT_Frame* mainHead = catcher->main->frameHead;
  bool reachedMain = exc::Protect([] {
    ZRT_Coroutine* from;
    COROUTINES_TRANSFER(&from, catcher->co.c);
  }, nullptr);
  EXPECT_FALSE(reachedMain);
  EXPECT_TRUE(catcher->caught);
  EXPECT_EQ(catcher->headAfter, nullptr);
  EXPECT_EQ(catcher->main->frameHead, mainHead);
}

// A thread's coroutines, run only on that thread.
struct ThreadGame {
  Co a, b;
  ZRT_Coroutine* home = nullptr;
  long exchanges = 0;
  std::atomic<long> rounds{0};
};
thread_local ThreadGame* myGame;

void GameA() {
  ZRT_Coroutine* from;
  for (;;) {
    for (int i = 0; i < 100; ++i) COROUTINES_TRANSFER(&from, myGame->b.c);
    myGame->rounds.fetch_add(1);
    COROUTINES_TRANSFER(&from, myGame->home);
  }
}

void GameB() {
  ZRT_Coroutine* from;
  for (;;) {
    ++myGame->exchanges;
    COROUTINES_TRANSFER(&from, myGame->a.c);
  }
}

void PlayRound(Worker* w) {
  auto* g = static_cast<ThreadGame*>(w->context);
  if (!myGame) {
    myGame = g;
    g->home = COROUTINES_CURRENT();
    g->a.Make(GameA);
    g->b.Make(GameB);
  }
  ZRT_Coroutine* from;
  COROUTINES_TRANSFER(&from, g->a.c);
  if (COROUTINES_CURRENT() != g->home || from != g->home) g->exchanges = -1 << 30;
}

// Every coroutine's stack top as the collector finds it lies in its own
// stack: a thread stopped in the middle of a transfer must not show one
// coroutine as current with the stack pointer of another.
bool TopsInOwnStacks(Worker& w, ThreadGame& g) {
  for (Co* co : {&g.a, &g.b})
    if (!co->HoldsStackTop()) return false;
  return w.stack.Holds(g.home->stackTop);
}

// Coroutines made on different threads keep working side by side, each on
// its own thread, while a collection stops and inspects them again and
// again.
TEST(Coroutines, EachThreadRunsItsOwnWhileCollectionsComeAndGo) {
  qubtest::InitRegistries();
  constexpr int kThreads = 4, kCollections = 400;
  std::vector<ThreadGame*> games;
  Worker w[kThreads];
  for (Worker& x : w) {
    games.push_back(new ThreadGame);
    x.work = PlayRound;
    x.context = games.back();
    ASSERT_TRUE(x.Start());
  }
  ASSERT_TRUE(qubtest::Eventually([&] {
    for (ThreadGame* g : games)
      if (g->rounds < 10) return false;
    return true;
  }));
  int misplaced = 0;
  for (int k = 0; k < kCollections; ++k) {
    ZRT_PrepareToGC();
    for (int i = 0; i < kThreads; ++i) misplaced += !TopsInOwnStacks(w[i], *games[i]);
    ZRT_FreeAfterGC();
  }
  EXPECT_EQ(misplaced, 0);
  long before[kThreads];
  for (int i = 0; i < kThreads; ++i) before[i] = games[i]->rounds;
  ASSERT_TRUE(qubtest::Eventually([&] {
    for (int i = 0; i < kThreads; ++i)
      if (games[i]->rounds < before[i] + 10) return false;
    return true;
  })) << "every thread's coroutines still run";
  for (Worker& x : w) ASSERT_TRUE(x.Finish());
  for (ThreadGame* g : games) EXPECT_EQ(g->exchanges, g->rounds * 100);
}

// A coroutine on a small stack, just above its record, spins there.
struct Cramped {
  static constexpr uint32_t kSize = ZRT_COROUTINE_SIZE + 2048;
  alignas(16) uint8_t space[kSize];
  ZRT_Coroutine* c = nullptr;
  ZRT_Coroutine* home = nullptr;
  std::atomic<bool> inside{false}, release{false}, back{false};
};
Cramped* cramped;

void Spin() {
  cramped->inside = true;
  while (!cramped->release) {
  }
  ZRT_Coroutine* from;
  for (;;) COROUTINES_TRANSFER(&from, cramped->home);
}

void RunCramped(Worker* w) {
  auto* k = static_cast<Cramped*>(w->context);
  if (k->c != nullptr) return;
  k->home = COROUTINES_CURRENT();
  COROUTINES_NEWCOROUTINE(Spin, k->space, sizeof k->space, &k->c, 0);
  ZRT_Coroutine* from;
  COROUTINES_TRANSFER(&from, k->c);
  k->back = true;
}

// Suspending a thread while its coroutine runs on a small workspace stack
// leaves the record below that stack alone, on a thread the library made
// and on one it did not (which gets a signal stack when it makes the
// coroutine).
TEST(Coroutines, SuspensionLeavesTheRecordBelowASmallStackAlone) {
  qubtest::InitRegistries();
  for (bool foreign : {false, true}) {
    SCOPED_TRACE(foreign ? "foreign thread" : "library thread");
    cramped = new Cramped;  // stays: its coroutine stays in the ring
    Worker w;
    w.work = RunCramped;
    w.context = cramped;
    ASSERT_TRUE(foreign ? w.StartForeign() : w.Start());
    ASSERT_TRUE(qubtest::Eventually([] { return cramped->inside.load(); }));
    constexpr size_t kTail = offsetof(ZRT_Coroutine, lastReport);
    uint8_t before[ZRT_COROUTINE_SIZE - kTail];
    std::memcpy(before, cramped->space + kTail, sizeof before);
    ASSERT_EQ(ZRT_SuspendThread(w.record.tid), 0u);
    ASSERT_EQ(ZRT_ResumeThread(w.record.tid), 0u);
    EXPECT_EQ(std::memcmp(before, cramped->space + kTail, sizeof before), 0)
        << "last report, register area and length unchanged";
    cramped->release = true;
    ASSERT_TRUE(qubtest::Eventually([] { return cramped->back.load(); }));
    ASSERT_TRUE(w.Finish());
  }
}

// No interrupt ever resumes an IOTRANSFER here; a plain transfer back does.
struct Io {
  Co co;
  ZRT_Coroutine* main = nullptr;
  int entered = 0;
};
Io* io;

void BackToMain() {
  ZRT_Coroutine* from;
  for (;;) {
    ++io->entered;
    COROUTINES_TRANSFER(&from, io->main);
  }
}

TEST(Coroutines, IoTransferResumesOnAPlainTransferBack) {
  qubtest::InitRegistries();
  io = new Io;
  io->main = COROUTINES_CURRENT();
  io->co.Make(BackToMain);
  COROUTINES_ATTACH(7);
  ZRT_Coroutine* from = nullptr;
  COROUTINES_IOTRANSFER(&from, io->co.c);
  EXPECT_EQ(io->entered, 1);
  EXPECT_EQ(from, io->main);
  EXPECT_EQ(COROUTINES_CURRENT(), io->main);
  EXPECT_EQ(io->main->stackTop, 0u);
  EXPECT_TRUE(io->co.HoldsStackTop());
  COROUTINES_DETACH(7);
}

// Misuse ends a program with the trap; each case in a child of its own. A
// coroutine's trap goes to its own frames only: the armed frame of the
// coroutine that transferred to it does not catch it.
TEST(Coroutines, MisuseIsTrapped) {
  struct Case {
    const char* mode;
    const char* trap;
  } cases[] = {
      {"nil-workspace", "#3: invalid location"},
      {"small-workspace", "#13: COROUTINE exception"},
      {"no-stack", "#13: COROUTINE exception"},
      {"body-returns", "#13: COROUTINE exception"},
      {"raise-unprotected", "#6: zero or negative divisor"},
      {"detach-unattached", "#13: COROUTINE exception"},
      {"transfer-nil", "#3: invalid location"},
      {"iotransfer-self", "#13: COROUTINE exception"},
      {"transfer-bad", "#13: COROUTINE exception"},
  };
  for (const Case& c : cases) {
    auto r = qubtest::Run("prog_coroutines", {c.mode});
    std::string want = std::string("#RTS: unhandled exception ") + c.trap + "\r\n";
    EXPECT_EQ(r.out.rfind(want, 0), 0u) << c.mode << ": " << r.out << r.err;
    EXPECT_EQ(r.exitCode, 9) << c.mode;
  }
}

}  // namespace
