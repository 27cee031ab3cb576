// NEW into a global while other threads collect, with automatic collection
// off: the global is the object's only root (stacks and registers are not
// read), so the object must never be collectable before the global names
// it. Two registered threads allocate objects of `argv[1]` bytes (or, for
// "open", open arrays of three 16-byte records; for "give-up", objects of
// 16 bytes with the system flag, which they then dispose of or deallocate
// while the global still names them, and register finalizers for) into
// globals of their own, a third does so on a thread the collector does not
// stop (its stack is never a root either; for "give-up" the second too,
// where a cycle runs alongside what they give up); two more threads collect all
// the time. After every ZRT_NEW a stopped thread checks that its global
// names a live object of its type, and every allocator stamps the object
// and checks the stamp a little later (a part freed under it is handed out
// again soon; a global left naming a freed part fails the next cycle with
// an assertion). Runs for `argv[2]` milliseconds or until a loss. Prints
// "lost 0", then "end of program".
#include <qub230m/qub230m.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

uint32_t Word(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

uint32_t noPointers[] = {ZRT_PL_END};
ZRT_TypeDesc objType{};
constexpr uint32_t kAllocators = 3, kCollectors = 2;
void* roots[kAllocators];
uint32_t rootList[] = {ZRT_PL_ARRAY, Word(&roots[kAllocators - 1]), Word(&roots[0]), ZRT_PL_END};
ZRT_ModuleDesc module{nullptr, nullptr, "GcNewGlobal", rootList, nullptr, nullptr, nullptr};

uint32_t size;
bool openArrays;  // open arrays: the global names the descriptor, whose word 0 the elements
bool givingUp;    // system objects given up while reachable (a cycle then queues them)
// The allocators the collector does not stop: the last, or for "give-up"
// all but the first.
bool Unaware(uint32_t i);
std::atomic<bool> stop;
std::atomic<uint32_t> lost, rounds;
ZRT_Semaphore* done;

struct Registration {
  ZRT_Thread record;
  ZRT_Coroutine coroutine;
};
Registration registrations[kAllocators + kCollectors];

// A thread record and a coroutine, as a process thread has them; `aware`
// FALSE makes a thread the collector neither stops nor scans.
void Register(Registration& r, bool aware) {
  ZRT_InitCoroutine(&r.coroutine, Word(__builtin_frame_address(0)));
  r.record.current = r.record.coroutine = &r.coroutine;
  r.record.tid = ZRT_CurrentThread();
  r.record.flags = aware ? 0 : ZRT_THREAD_NOT_GC_AWARE;
  ZRT_SetThreadWord(Word(&r.record));
  ZRT_RegisterThread(&r.record);
  ZRT_RegisterCoroutine(&r.coroutine);
}

void Unregister(Registration& r) {
  ZRT_UnregisterCoroutine(&r.coroutine);
  ZRT_UnregisterThread(&r.record);
}

// The type word in front of the object: a freed part's holds a free-list
// link instead. Read only where no cycle runs alongside: on a thread the
// collector stops (marking links objects through their type words).
bool Live(const void* p) { return static_cast<ZRT_TypeDesc* const*>(p)[-2] == &objType; }

// Every object carries its maker's stamp in its first and last words; a
// part freed too early and handed out again loses it.
uint32_t* Words(void* p) { return static_cast<uint32_t*>(p); }
void Stamp(void* p, uint32_t v) {
  Words(p)[0] = Words(p)[size / 4 - 1] = v;
}
bool Stamped(void* p, uint32_t v) { return Words(p)[0] == v && Words(p)[size / 4 - 1] == v; }

constexpr uint32_t kOpenLength = 3;

bool Unaware(uint32_t i) { return i == kAllocators - 1 || (givingUp && i != 0); }

void Nothing(ZRT_ADDRESS) {}

// A new object, or a new open array's elements, in roots[i]. An object
// given up at once: a cycle running alongside a thread it does not stop
// may hold the object's type word for its mark queue meanwhile.
void* New(uint32_t i, uint32_t n) {
  if (givingUp) {
    ZRT_NEW(&objType, &roots[i], size, 1);
    ZRT_ADDRESS q = roots[i];
    if (n % 2 == 0) ZRT_DISPOSE(&q); else ZRT_DEALLOCATE(&q);
    if (n % 8 == 1) ZRT_DESTRUCTOR(roots[i], Nothing);
    return roots[i];
  }
  if (!openArrays) {
    ZRT_NEW(&objType, &roots[i], size, 0);
    return roots[i];
  }
  uint32_t lens[1] = {kOpenLength};
  ZRT_NEW_OPEN(&objType, &roots[i], objType.size, lens, 1, 0);
  return *static_cast<void**>(roots[i]);
}

void Allocate(ZRT_ADDRESS param) {
  uint32_t i = uint32_t(uintptr_t(param));
  Register(registrations[i], !Unaware(i));
  for (uint32_t n = 1; !stop.load(std::memory_order_relaxed); ++n) {
    uint32_t stamp = i << 24 | (n & 0xFFFFFF);
    void* object = New(i, n);
    if (!Unaware(i) && !Live(object)) lost.fetch_add(1);
    Stamp(object, stamp);
    for (int k = 0; k < 20; ++k) asm volatile("");
    if (!Stamped(object, stamp)) lost.fetch_add(1);
    rounds.fetch_add(1, std::memory_order_relaxed);
  }
  Unregister(registrations[i]);
  ZRT_ReleaseSemaphore(done);
}

void Collect(ZRT_ADDRESS param) {
  Register(registrations[uintptr_t(param)], true);
  while (!stop.load(std::memory_order_relaxed)) ZRT_COLLECT();
  Unregister(registrations[uintptr_t(param)]);
  ZRT_ReleaseSemaphore(done);
}

void Say(const char* text) {
  ZRT_StdOutS(text, 0);
  ZRT_StdOutN();
}

void Main(int32_t argc, ZRT_ADDRESS argv) {
  char** args = static_cast<char**>(argv);
  openArrays = argc > 1 && std::strcmp(args[1], "open") == 0;
  givingUp = argc > 1 && std::strcmp(args[1], "give-up") == 0;
  size = openArrays ? 16 * kOpenLength : argc > 1 && !givingUp ? uint32_t(std::atoi(args[1])) : 16;
  int ms = argc > 2 ? std::atoi(args[2]) : 1000;
  ZRT_BEGIN(&argc, argv, 0, 0, 1 << 26);  // no threshold: only collections free
  objType.size = openArrays ? 16 : size;
  objType.name = "Obj";
  objType.offsets = noPointers;
  objType.magic = ZRT_TD_MAGIC;
  ZRT_MODULEXE(&module);
  if (ZRT_CreateSemaphore(&done, 0, 100) != 0) ZRT_HALT(2);
  for (uint32_t i = 0; i < kAllocators + kCollectors; ++i) {
    uint32_t tid;
    ZRT_ThreadProc body = i < kAllocators ? Allocate : Collect;
    if (ZRT_CreateThread(&tid, body, 65536, reinterpret_cast<ZRT_ADDRESS>(uintptr_t(i)), 0) != 0 ||
        ZRT_ResumeThread(tid) != 0)
      ZRT_HALT(3);
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until && lost.load() == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop = true;
  for (uint32_t i = 0; i < kAllocators + kCollectors; ++i) {
    ZRT_BOOLEAN taken;
    ZRT_AcquireSemaphore(done, 0, &taken);
  }
  char line[64];
  std::snprintf(line, sizeof line, "lost %u", lost.load());
  Say(line);
  std::fprintf(stderr, "%u allocations\n", rounds.load());
  Say("end of program");
}

}  // namespace

int main(int argc, char** argv) { return int(ZRT_StartPosix(Main, argc, argv)); }
