// Console breaks while the collector's caller runs the finalizers that a
// cycle made due. A second thread sends SIGINT to the main thread a few
// thousand times, each after a random short delay and only once the
// previous break was handled, while the main thread runs protected regions
// in a loop; each region registers finalizers on a few garbage objects and
// collects, so the breaks land in the finalizer runner too. Every break must
// come out as one trap 21. Afterwards finalizers must still run after a
// collection: a batch of garbage objects with finalizers is made and
// collected until one of them has run (at most ten collections), and
// another thread must be able to register a finalizer within two seconds.
// Prints "breaks N, other traps M, finalizers run|stopped, registration
// free|held"; a break that is
// not handled within two seconds prints "break i not handled", exit code 3.
#include <atomic>
#include <cstdio>
#include <pthread.h>
#include <thread>

#include <qub230m/qub230m.h>

#include "harness/breaks.h"

namespace {

constexpr int kBreaks = 3000;
constexpr int kPerRegion = 16;

std::atomic<bool> stop{false};
std::atomic<bool> looping{false};
std::atomic<unsigned> breaks{0};
unsigned otherTraps;
volatile unsigned finalized;
pthread_t mainThread;

void Took(const ZRT_Frame& f) {
  if (f.source == ZRT_rtsSource && f.source->number == ZRT_TRAP_USERBREAK) breaks.fetch_add(1);
  else ++otherTraps;
}

void Finalizer(ZRT_ADDRESS) { finalized = finalized + 1; }

// Objects given up at once, each with a finalizer.
__attribute__((noinline)) void MakeGarbage(int n) {
  for (int i = 0; i < n; ++i) {
    ZRT_ADDRESS p;
    ZRT_NEW(zrt_td_ptr, &p, 8, 0);
    ZRT_DESTRUCTOR(p, Finalizer);
  }
}

__attribute__((noinline)) void Region() {
  ZRT_Frame f;
  ZRT_XInitHandler(&f);
  if (ZRT_setjmp(&f.jmpbuf) < 2) {
    MakeGarbage(kPerRegion);
    ZRT_COLLECT();
    ZRT_XOFF();
  } else {
    Took(f);
  }
  ZRT_XREMOVE();
}

void Sender() {
  qubtest::SendBreaks(mainThread, kBreaks, looping, breaks);
  stop = true;
}

__attribute__((noinline)) bool FinalizersRun() {
  unsigned before = finalized;
  MakeGarbage(64);
  for (int i = 0; i < 10 && finalized == before; ++i) ZRT_COLLECT();
  return finalized != before;
}

bool RegisterOne() {
  MakeGarbage(1);
  return true;
}

uint32_t noGlobals[] = {ZRT_PL_END};
ZRT_ModuleDesc module{nullptr, nullptr, "GcFinBreaks", noGlobals, nullptr, nullptr, nullptr};

void Main(int32_t argc, ZRT_ADDRESS argv) {
  ZRT_BEGIN(&argc, argv, 1, 2000000, 4000000);
  ZRT_MODULEXE(&module);
  mainThread = pthread_self();
  std::thread sender(Sender);
  qubtest::LoopUntil(stop, looping, Region, Took);
  sender.join();
  bool run = FinalizersRun();
  std::printf("breaks %u, other traps %u, finalizers %s, registration %s\n", breaks.load(),
              otherTraps, run ? "run" : "stopped",
              qubtest::OtherThreadGetsIn(RegisterOne) ? "free" : "held");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) { return static_cast<int>(ZRT_StartPosix(Main, argc, argv)); }
