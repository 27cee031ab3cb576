// What the collector sees of a thread that a collection stops in the middle
// of a transfer: every value the two coroutines keep in callee-saved
// registers must lie in the roots it is given (a register area or the
// stack between stack top and stack bottom).
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <sched.h>

#include "concurrency/fixtures.h"
#include "concurrency/threads.h"
#include "harness/step.h"
#include "platform/threads.h"
#include "qub230m/COROUTINES.h"

// int qubtest_TransferWithMarker(ZRT_Coroutine** from, ZRT_Coroutine* to,
//                                uint32_t notMarker, void* transfer)
// Calls transfer(from, to) with the marker (~notMarker) in esi and edi and
// nowhere else: while the caller is away, its marker lives only in its
// jump buffer. Returns 1 when both registers hold the marker again.
asm(R"(
        .text
        .p2align 4
        .type   qubtest_TransferWithMarker, @function
qubtest_TransferWithMarker:
        pushl   %ebp
        pushl   %esi
        pushl   %edi
        pushl   %ebx
        movl    28(%esp), %esi
        notl    %esi
        movl    %esi, %edi
        subl    $4, %esp
        pushl   28(%esp)
        pushl   28(%esp)
        call    *44(%esp)
        addl    $12, %esp
        movl    28(%esp), %eax
        notl    %eax
        xorl    %eax, %esi
        xorl    %eax, %edi
        xorl    %eax, %eax
        orl     %edi, %esi
        sete    %al
        popl    %ebx
        popl    %edi
        popl    %esi
        popl    %ebp
        ret
        .size   qubtest_TransferWithMarker, .-qubtest_TransferWithMarker
)");
extern "C" int qubtest_TransferWithMarker(ZRT_Coroutine** from, ZRT_Coroutine* to,
                                          uint32_t notMarker, void* transfer);

namespace {

using qubtest::Worker;

// The markers of the thread's own coroutine and of the one it transfers
// to, kept inverted so that only the registers ever hold them.
enum { kHome, kOther };
constexpr uint32_t kNotMarker[2] = {~0x6B1D0A11u, ~0x6B1D0A22u};
constexpr uint32_t Marker(int who) { return ~kNotMarker[who]; }

void* const kTransfer = reinterpret_cast<void*>(&ZRT_TRANSFER);

// Where the collection's suspension reaches the thread, in the transfer
// from its own coroutine to the other.
enum Window {
  kFromStillCurrent,  // the caller's registers saved, its coroutine still current
  kDuringTheHold,     // current and stack change: the stop comes at the release
  kAfterTheHold,      // on the other's stack, before its registers are loaded
};
const char* const kWindowNames[] = {"from still current", "during the hold", "after the hold"};

struct Game {
  alignas(16) uint8_t space[64 * 1024];
  ZRT_Coroutine* home = nullptr;
  ZRT_Coroutine* other = nullptr;
  std::atomic<int> request{-1}, done{-1};
  std::atomic<bool> armed{false};
  bool reached = false, homeKept = true, otherKept = true;
  sigset_t runMask;
};
Game* game;
Window window;
bool sawMarker, sawHold;

bool Holds(const ucontext_t* uc, uint32_t value) {
  for (int r : {REG_EAX, REG_EBX, REG_ECX, REG_EDX, REG_ESI, REG_EDI, REG_EBP})
    if (uint32_t(uc->uc_mcontext.gregs[r]) == value) return true;
  return false;
}

bool AtWindow(const ucontext_t* uc) {
  uint32_t hold = os2::threadLocal.hold;
  ZRT_Coroutine* current = threads::Self()->current;
  switch (window) {
    case kFromStillCurrent: {
      bool holds = Holds(uc, Marker(kHome));
      sawMarker = sawMarker || holds;
      return sawMarker && !holds && hold == 0 && current == game->home;
    }
    case kDuringTheHold:
      return hold == 1;
    case kAfterTheHold:
      sawHold = sawHold || hold == 1;
      return sawHold && hold == 0 && current == game->other;
  }
  return false;
}

// Lets in the suspension that has been pending since the thread blocked
// every signal.
void LetSignalsIn(ucontext_t* uc) {
  for (int s = 1; s <= SIGRTMAX; ++s)
    if (!sigismember(&game->runMask, s)) sigdelset(&uc->uc_sigmask, s);
}

const qubtest::StepTarget kTarget = {AtWindow, LetSignalsIn};

void OtherBody() {
  ZRT_Coroutine* from;
  for (;;) game->otherKept &= qubtest_TransferWithMarker(&from, game->home, kNotMarker[kOther], kTransfer) == 1;
}

void TransferToOther(void*) {
  ZRT_Coroutine* from;
  game->homeKept &= qubtest_TransferWithMarker(&from, game->other, kNotMarker[kHome], kTransfer) == 1;
}

bool SignalPending() {
  sigset_t pending;
  sigpending(&pending);
  for (int s = 1; s <= SIGRTMAX; ++s)
    if (sigismember(&pending, s)) return true;
  return false;
}

// The worker's part of one round: block every asynchronous signal, wait
// for the collection's suspension to be pending, then transfer to the
// other coroutine and back, letting the suspension in at the window.
void PlayRound(Worker* w) {
  auto* g = static_cast<Game*>(w->context);
  int k = g->request;
  if (k == g->done) {
    sched_yield();
    return;
  }
  if (g->home == nullptr) {
    g->home = COROUTINES_CURRENT();
    COROUTINES_NEWCOROUTINE(OtherBody, g->space, sizeof g->space, &g->other, 0);
    ZRT_Coroutine* from;
    COROUTINES_TRANSFER(&from, g->other);  // its marker is in its jump buffer from now on
  }
  window = Window(k);
  sawMarker = sawHold = false;
  sigset_t all;
  sigfillset(&all);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP}) sigdelset(&all, s);
  pthread_sigmask(SIG_BLOCK, &all, &g->runMask);
  g->armed = true;
  while (!SignalPending()) sched_yield();
  g->reached = qubtest::RunUntil(kTarget, TransferToOther, nullptr);
  pthread_sigmask(SIG_SETMASK, &g->runMask, nullptr);  // when the window was missed
  g->armed = false;
  g->done = k;
}

bool InRoots(const ZRT_Coroutine* c, uint32_t marker) {
  for (uint32_t i = 0; i + 4 <= c->registerLength; i += 4) {
    uint32_t word;
    std::memcpy(&word, c->registerArea + i, 4);
    if (word == marker) return true;
  }
  for (uint32_t a = c->stackTop & ~3u; a != 0 && a < c->stackBottom; a += 4)
    if (*reinterpret_cast<const uint32_t*>(uintptr_t(a)) == marker) return true;
  return false;
}

TEST(CollectionRoots, CalleeSavedRegistersOfACoroutineStoppedMidTransfer) {
  qubtest::InitRegistries();
  game = new Game;  // stays: its coroutine stays in the ring
  Worker w;
  w.work = PlayRound;
  w.context = game;
  ASSERT_TRUE(w.Start());
  for (Window k : {kFromStillCurrent, kDuringTheHold, kAfterTheHold}) {
    SCOPED_TRACE(kWindowNames[k]);
    game->request = k;
    ASSERT_TRUE(qubtest::Eventually([] { return game->armed.load(); }));
    ZRT_PrepareToGC();  // returns once the worker has stopped at the window
    ZRT_Coroutine* stoppedIn = w.record.current;
    EXPECT_EQ(stoppedIn, k == kFromStillCurrent ? game->home : game->other);
    bool homeFound = InRoots(game->home, Marker(kHome));
    bool otherFound = InRoots(game->other, Marker(kOther));
    ZRT_FreeAfterGC();
    ASSERT_TRUE(qubtest::Eventually([&] { return game->done == k; }));
    EXPECT_TRUE(game->reached);
    EXPECT_TRUE(homeFound);
    EXPECT_TRUE(otherFound);
  }
  EXPECT_TRUE(game->homeKept) << "registers survive the stop";
  EXPECT_TRUE(game->otherKept);
  ASSERT_TRUE(w.Finish());
}

}  // namespace
