// Console breaks at arbitrary instructions of the exception machinery. A
// second thread sends SIGINT to the main thread a few thousand times, each
// after a random short delay and only once the previous break was handled,
// while the main thread runs protected regions in a loop:
//   regions   each region's body ends normally (frame protocol, no raise)
//   raises    each region's body raises trap 5 and the handler takes it
//   allocates each region's body takes and returns heap memory and makes
//             traced objects (no raise)
//   shared    the same after another thread has taken the heap once
//   contended the same while another thread takes the heap all the time
//   transfers each region's body hands control to a partner coroutine and
//             back a few times (the partner's loop has a region of its own)
//   coroutines each region's body makes a coroutine in the same workspace
//             (never run: the record leaves the coroutine ring and joins it
//             again)
//   modules   each region's body registers a module of its own
//             (ZRT_MODULEXE), as long as there are descriptors left
// Every break must come out as exactly one trap 21, caught by the region or
// by the frame around the loop; no other trap may appear. At the end the
// run-time source's lock, the heap, the coroutine ring and the module list
// must be free for another thread. Prints "breaks N, other traps M, rts lock
// free|held, heap free|held, ring free|held, modules free|held"; a
// break that is not handled within two seconds prints "break i not
// handled", exit code 3.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <thread>

#include <qub230m/qub230m.h>

#include "harness/breaks.h"

namespace {

constexpr int kBreaks = 3000;

std::atomic<bool> stop{false};
std::atomic<bool> looping{false};
std::atomic<unsigned> breaks{0};
unsigned otherTraps;
bool raising;
bool allocating;
bool transferring;
bool making;
bool registering;
constexpr uint32_t kModules = 1 << 18;
ZRT_ModuleDesc modules[kModules + 1];
uint32_t modulesUsed;
alignas(16) uint8_t partnerSpace[64 * 1024];
alignas(16) uint8_t madeSpace[16 * 1024];
ZRT_Coroutine *home, *partner;
pthread_t mainThread;
volatile unsigned bodies;

// Counts what a handler was given; trap 5 is the region's own.
void Took(const ZRT_Frame& f) {
  uint32_t n = f.source->number;
  bool own = f.source == ZRT_rtsSource && n == ZRT_wholeValueException && raising;
  if (f.source == ZRT_rtsSource && n == ZRT_TRAP_USERBREAK) breaks.fetch_add(1);
  else if (!own) ++otherTraps;
}

// Fills the stack below the caller with junk, so that a jump buffer read
// before it was filled is not a leftover of the previous region.
__attribute__((noinline)) void Scribble() {
  volatile char junk[512];
  for (volatile char& c : junk) c = 0x41;
}

__attribute__((noinline)) void Region() {
  ZRT_Frame f;
  ZRT_XInitHandler(&f);
  if (ZRT_setjmp(&f.jmpbuf) < 2) {
    bodies = bodies + 1;
    if (raising) ZRT_TRAP_F(ZRT_wholeValueException);
    for (int i = 0; allocating && i < 8; ++i) {
      ZRT_ADDRESS p;
      ZRT_ALLOCATE(&p, 24);
      ZRT_DEALLOCATE(&p);
      ZRT_NEW(zrt_td_ptr, &p, 4 + 4 * (i & 1), 0);  // garbage at once; of both sizes of its class
    }
    if (registering && modulesUsed < kModules) ZRT_MODULEXE(&modules[modulesUsed++]);
    if (making) {
      ZRT_Coroutine* made;
      COROUTINES_NEWCOROUTINE(Scribble, madeSpace, sizeof madeSpace, &made, 0);
    }
    for (int i = 0; transferring && i < 4; ++i) {
      ZRT_Coroutine* from;
      ZRT_TRANSFER(&from, partner);
    }
    ZRT_XOFF();
  } else {
    Took(f);
  }
  ZRT_XREMOVE();
}

// The partner coroutine: gives control back at once, for ever; a break that
// comes out on its side is handled there. It has no frame around its loop,
// so, as the main loop does, it lowers looping before it counts a break and
// raises it once its frame stands again: a break sent in between (or one
// put off until its ZRT_XREMOVE) would find no frame.
void Partner() {
  for (;;) {
    ZRT_Frame f;
    ZRT_XInitHandler(&f);
    if (ZRT_setjmp(&f.jmpbuf) < 2) {
      looping = true;
      for (;;) {
        ZRT_Coroutine* from;
        ZRT_TRANSFER(&from, home);
      }
    }
    looping = false;
    Took(f);
    ZRT_XREMOVE();
  }
}

void Sender() {
  qubtest::SendBreaks(mainThread, kBreaks, looping, breaks);
  stop = true;
}

bool TakeRtsLock() {
  ZRT_EnterMutex(ZRT_rtsSource->lock);
  ZRT_ExitMutex(ZRT_rtsSource->lock);
  return true;
}

bool TakeRing() {
  ZRT_LockCoroutines();
  ZRT_UnlockCoroutines();
  return true;
}

uint32_t noGlobals[] = {ZRT_PL_END};

// Modules are registered once each: the last descriptor is kept for this.
bool RegisterModule() {
  modules[kModules].globals = noGlobals;
  ZRT_MODULEXE(&modules[kModules]);
  return true;
}

bool TakeHeap() {
  ZRT_ADDRESS p;
  ZRT_ALLOCATE(&p, 24);
  ZRT_DEALLOCATE(&p);
  return true;
}

// Registered so that the object heap exists: the traced objects become
// garbage, and collections run in the middle of the storm.
ZRT_ModuleDesc module{nullptr, nullptr, "BreakStorm", noGlobals, nullptr, nullptr, nullptr};

void Main(int32_t argc, ZRT_ADDRESS argv) {
  ZRT_BEGIN(&argc, argv, 1, 2000000, 4000000);
  ZRT_MODULEXE(&module);
  const char* mode = argc > 1 ? static_cast<char**>(argv)[1] : "";
  raising = std::strcmp(mode, "raises") == 0;
  bool shared = std::strcmp(mode, "shared") == 0, contended = std::strcmp(mode, "contended") == 0;
  allocating = std::strcmp(mode, "allocates") == 0 || shared || contended;
  transferring = std::strcmp(mode, "transfers") == 0;
  making = std::strcmp(mode, "coroutines") == 0;
  registering = std::strcmp(mode, "modules") == 0;
  for (ZRT_ModuleDesc& m : modules) m.globals = noGlobals;
  if (transferring) {
    home = ZRT_GetCurrent();
    COROUTINES_NEWCOROUTINE(Partner, partnerSpace, sizeof partnerSpace, &partner, 0);
  }
  if (shared) std::thread(TakeHeap).join();
  std::thread rival;
  if (contended) rival = std::thread([] { while (!stop.load()) TakeHeap(); });
  mainThread = pthread_self();
  std::thread sender(Sender);
  qubtest::LoopUntil(stop, looping, [] { Scribble(); Region(); }, Took);
  sender.join();
  if (rival.joinable()) rival.join();
  bool rtsFree = qubtest::OtherThreadGetsIn(TakeRtsLock);
  bool heapFree = qubtest::OtherThreadGetsIn(TakeHeap);
  bool ringFree = qubtest::OtherThreadGetsIn(TakeRing);
  std::printf("breaks %u, other traps %u, rts lock %s, heap %s, ring %s, modules %s\n",
              breaks.load(), otherTraps, rtsFree ? "free" : "held", heapFree ? "free" : "held",
              ringFree ? "free" : "held",
              qubtest::OtherThreadGetsIn(RegisterModule) ? "free" : "held");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) { return static_cast<int>(ZRT_StartPosix(Main, argc, argv)); }
