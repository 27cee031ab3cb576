// Console breaks at arbitrary instructions of the semaphore operations. A
// second thread sends SIGINT to the main thread a few thousand times, each
// after a random short delay and only once the previous break was handled,
// while the main thread runs protected regions in a loop:
//   mutex      each region takes and releases a kernel mutex
//   contended  the same while another thread takes and releases it all the
//              time (waits for the mutex, wake-ups at its release)
//   semaphore  each region acquires a counting semaphore that another thread
//              releases every few microseconds (event waits and posts, and
//              the semaphore's own mutex)
//   events     the same, released every 200 microseconds, each region
//              first waiting for the semaphore's event with ZRT_WaitEvents
//              (a muxwait made for each wait)
// A break comes out as trap 21 in the region, whose handler gives back the
// levels of the mutex that the thread still holds (in the semaphore modes
// there must be none: the region never takes the semaphore's mutex). At the end the mutex must
// be free (the main thread holds no level of it, and another thread takes it
// within two seconds), the mutex or semaphore must close, and every
// semaphore slot taken meanwhile must be free again.
// Prints "breaks N, other traps M, mutex free|held, close RC" and "slots
// lost K" (slots a new semaphore cannot have at the end that it could have
// at the start, counted by making mutexes until the table is full); a break not
// handled within two seconds prints "break i not handled", a main thread
// that does not get out of its loop "main thread stuck", and another thread
// that does not finish "other thread stuck", exit code 3.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include <qub230m/qub230m.h>

#include "harness/breaks.h"

namespace {

constexpr int kBreaks = 3000;
constexpr int kMostLevels = 8;  // no region holds more

std::atomic<bool> stop{false};
std::atomic<bool> looping{false};
std::atomic<bool> done{false};
std::atomic<bool> rivalDone{false};
std::atomic<unsigned> breaks{0};
unsigned otherTraps;
uint32_t mutex;
ZRT_Semaphore* semaphore;
bool waitForEvent;
pthread_t mainThread;

void Took(const ZRT_Frame& f) {
  if (f.source == ZRT_rtsSource && f.source->number == ZRT_TRAP_USERBREAK) breaks.fetch_add(1);
  else ++otherTraps;
}

// The levels a region left held, given back: their number, or -1 when more
// are held than any region takes (a lost release count).
int GiveBack() {
  for (int i = 0; i < kMostLevels; ++i)
    if (ZRT_ExitMutex(mutex) != 0) return i;
  return -1;
}

// A region of the semaphore modes never takes the semaphore's own mutex: a
// level of it left to the region is the semaphore's, lost to every other
// user of the semaphore (counted as another trap).
void Caught(const ZRT_Frame& f) {
  Took(f);
  int levels = GiveBack();
  if (levels < 0 || (semaphore != nullptr && levels > 0)) ++otherTraps;
}

__attribute__((noinline)) void Region() {
  ZRT_Frame f;
  ZRT_XInitHandler(&f);
  if (ZRT_setjmp(&f.jmpbuf) < 2) {
    if (waitForEvent) {
      uint32_t event = ZRT_SemaphoreToEvent(semaphore->event);
      ZRT_WaitEvents(&event, 1);
    }
    if (semaphore != nullptr) {
      ZRT_BOOLEAN taken;
      ZRT_AcquireSemaphore(semaphore, 0, &taken);
    } else {
      ZRT_EnterMutex(mutex);
      ZRT_ExitMutex(mutex);
    }
    ZRT_XOFF();
  } else {
    Caught(f);
  }
  ZRT_XREMOVE();
}

[[noreturn]] void Fail(const char* what) {
  std::printf("%s\n", what);
  std::fflush(stdout);
  _exit(3);
}

// A main thread that is not out of its loop a second after the last break
// gets more (every 10 ms): one that sleeps for a mutex nobody will release
// is taken out of the wait, and the count shows it.
void Sender() {
  qubtest::SendBreaks(mainThread, kBreaks, looping, breaks);
  stop = true;
  if (qubtest::Within(done, 1)) return;
  for (int i = 0; !done.load(); ++i) {
    if (i == 100) Fail("main thread stuck");
    pthread_kill(mainThread, SIGINT);
    usleep(10000);
  }
}

// How many more semaphores could be made now.
int FreeSlots() {
  static uint32_t made[65536];
  int n = 0;
  while (n < 65536 && ZRT_CreateMutex(&made[n]) == 0) ++n;
  for (int i = 0; i < n; ++i) ZRT_DeleteMutex(&made[i]);
  return n;
}

bool TakeMutex() { return ZRT_EnterMutex(mutex) == 0 && ZRT_ExitMutex(mutex) == 0; }

// Until the main thread is out of its loop: it may wait for the semaphore.
void Rival(bool releasing) {
  while (!done.load()) {
    if (releasing) {
      ZRT_ReleaseSemaphore(semaphore);
      usleep(waitForEvent ? 200 : 5);  // for the events: mostly in the wait
    } else {
      ZRT_EnterMutex(mutex);
      for (int i = 0; i < 200; ++i) asm volatile("");
      ZRT_ExitMutex(mutex);
    }
  }
  rivalDone = true;
}

void Main(int32_t argc, ZRT_ADDRESS argv) {
  ZRT_BEGIN(&argc, argv, 1, 2000000, 4000000);
  const char* mode = argc > 1 ? static_cast<char**>(argv)[1] : "";
  waitForEvent = std::strcmp(mode, "events") == 0;
  bool semaphoreMode = waitForEvent || std::strcmp(mode, "semaphore") == 0;
  int freeBefore = FreeSlots();
  if (semaphoreMode) {
    ZRT_CreateSemaphore(&semaphore, 0, 1);
    mutex = semaphore->mutex;
  } else {
    ZRT_CreateMutex(&mutex);
  }
  bool rival = semaphoreMode || std::strcmp(mode, "contended") == 0;
  if (rival) std::thread(Rival, semaphoreMode).detach();
  mainThread = pthread_self();
  std::thread sender(Sender);
  qubtest::LoopUntil(stop, looping, Region, Caught);
  done = true;
  sender.join();
  if (rival && !qubtest::Within(rivalDone, 2)) Fail("other thread stuck");
  bool free = ZRT_ExitMutex(mutex) != 0 && qubtest::OtherThreadGetsIn(TakeMutex);
  uint32_t rc = semaphoreMode ? ZRT_DeleteSemaphore(semaphore) : ZRT_DeleteMutex(&mutex);
  std::printf("breaks %u, other traps %u, mutex %s, close %u\n", breaks.load(), otherTraps,
              free ? "free" : "held", rc);
  std::printf("slots lost %d\n", freeBefore - FreeSlots());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) { return static_cast<int>(ZRT_StartPosix(Main, argc, argv)); }
