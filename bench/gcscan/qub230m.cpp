// Workload "conservative scan": what a collection's scan of stacks costs.
// A coroutine holds a stack of random words (1 MiB, or a quarter of it);
// the heap holds 100,000 blocks (or half of them), all reachable from a
// global table. The scan's cost is a collection with stack scanning minus
// one without; it should grow with the stack size plus the number of
// blocks, not with their product.
#include <qub230m/qub230m.h>

#include <time.h>

#include <algorithm>
#include <cstdio>

namespace {

constexpr uint32_t kBlocks = 100000;
constexpr uint32_t kObject = 3969;  // one class 12 block of a page each
constexpr uint32_t kBigStack = 1 << 20, kSmallStack = kBigStack / 4;
constexpr uint32_t kRuns = 5;

uint32_t Word(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

void* table;  // a traced array of kBlocks pointers
uint32_t globals[] = {Word(&table), ZRT_PL_END};
ZRT_ModuleDesc module{nullptr, nullptr, "GcScan", globals, nullptr, nullptr, nullptr};

ZRT_Coroutine* home;
struct Filler {
  alignas(16) uint8_t workspace[kBigStack + (64 << 10)];
  ZRT_Coroutine* self;
  uint32_t bytes;
};
Filler big{{}, nullptr, kBigStack}, small{{}, nullptr, kSmallStack};

template <uint32_t N>
[[noreturn]] void Fill(Filler* f) {
  volatile uint32_t words[N / 4];
  uint32_t x = 2463534242u + N;
  for (auto& w : words) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    w = x;
  }
  for (;;) COROUTINES_TRANSFER(&f->self, home);
}
void FillBig() { Fill<kBigStack>(&big); }
void FillSmall() { Fill<kSmallStack>(&small); }

void Start(Filler& f, ZRT_PROC body) {
  COROUTINES_NEWCOROUTINE(body, f.workspace, sizeof f.workspace, &f.self, 0);
  ZRT_Coroutine* c = f.self;
  COROUTINES_TRANSFER(&home, c);  // fills its stack and comes back
  ZRT_UnregisterCoroutine(c);
  f.self = c;
}

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

double CollectionTime(bool scan) {
  double best = 1e9;
  for (uint32_t i = 0; i < kRuns; ++i) {
    xrMM_GCAUTO = scan;
    double start = Now();
    ZRT_COLLECT();
    best = std::min(best, Now() - start);
  }
  return best;
}

void Measure(Filler* stack, uint32_t blocks) {
  if (stack != nullptr) ZRT_RegisterCoroutine(stack->self);
  double cost = CollectionTime(true) - CollectionTime(false);
  if (stack != nullptr) ZRT_UnregisterCoroutine(stack->self);
  std::printf("note: scan of %4u KiB of stack over %6u blocks: %6.2f ms\n",
              stack ? stack->bytes >> 10 : 0, blocks, cost * 1e3);
}

void Main(int32_t argc, ZRT_ADDRESS argv) {
  ZRT_BEGIN(&argc, argv, 0, 0, 1 << 29);
  ZRT_MODULEXE(&module);
  home = COROUTINES_CURRENT();
  Start(big, FillBig);
  Start(small, FillSmall);
  uint32_t n = kBlocks;
  ZRT_NEW_OPEN(zrt_td_ptr, &table, 4, &n, 1, 0);
  auto** slots = static_cast<void***>(table)[0];
  for (uint32_t i = 0; i < kBlocks; ++i) ZRT_NEW(zrt_td_null, &slots[i], kObject, 0);
  Measure(nullptr, kBlocks);
  Measure(&small, kBlocks);
  Measure(&big, kBlocks);
  for (uint32_t i = 0; i < kBlocks; i += 2) slots[i] = nullptr;
  ZRT_COLLECT();
  Measure(&big, kBlocks / 2);
}

}  // namespace

int main(int argc, char** argv) { return int(ZRT_StartPosix(Main, argc, argv)); }
