// Random allocation and return against a model: after every operation the
// heap verifier checks rings, free lists, headers and counters, and every
// part handed out is the one first fit over the rings names.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "memory/heap_verify.h"

namespace {

using heap::Block;
using heap::Header;

struct Workload {
  std::mt19937 rng;
  heaptest::Model model;
  std::vector<Header*> live;
  uint32_t hotSize;

  explicit Workload(uint32_t seed) : rng(seed), hotSize(8 + seed * 16 % 72) {}

  uint32_t Pick(uint32_t lo, uint32_t hi) { return lo + rng() % (hi - lo + 1); }

  uint32_t Size() {
    uint32_t r = Pick(0, 99);
    if (r < 20) return hotSize;  // fills blocks of one class until they go busy
    if (r < 50) return Pick(1, 80);
    if (r < 95) return Pick(81, 3960);
    return Pick(3961, 12000);
  }

  // The part first fit must hand out, or nullptr for "a new block's".
  static Header* Expected(uint32_t size) {
    uint32_t total = heap::Align(size);
    if (total > heap::kMaxVariablePart) return nullptr;
    if (total / 8 <= 11) return heaptest::ExpectedFixedPart(total / 8);
    return heaptest::ExpectedVariablePart(total);
  }

  static Header* NewBlockPart(Header* h, uint32_t size) {
    uint32_t total = heap::Align(size);
    if (total > heap::kMaxVariablePart) return h;
    bool fixed = total / 8 <= 11;
    Block* b = xrMM_f_blocks[fixed ? total / 8 : 0]->next;  // a new block is first on its ring
    return reinterpret_cast<Header*>(heap::Payload(b) + (fixed ? 0 : heap::kPayload - total));
  }

  void Allocate() { Allocate(Size()); }

  void Allocate(uint32_t size) {
    Header* want = Expected(size);
    Header* h = heaptest::Allocate(model, size);
    ASSERT_NE(h, nullptr);
    Header* expected = want != nullptr ? want : NewBlockPart(h, size);
    ASSERT_EQ(h, expected) << "size " << size;
    live.push_back(h);
  }

  void Release() {
    size_t i = rng() % live.size();
    heaptest::Release(model, live[i]);
    live[i] = live.back();
    live.pop_back();
  }

  // What a sweep does for blocks on the busy rings that regained free parts.
  static void Sweep() {
    heap::Lock();
    for (uint32_t c = 1; c <= 11; ++c) {
      Block* ring = xrMM_b_blocks[c];
      for (Block *b = ring->next, *next; b != ring; b = next) {
        next = b->next;
        if (b->freeList != nullptr) xrMM_MakeFree(b);
      }
    }
    heap::Unlock();
  }
};

TEST(HeapModel, RandomAllocationAndReturn) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    heaptest::FreshHeap(false, 0, 64 << 20);
    Workload run(seed);
    for (int step = 0; step < 4000; ++step) {
      int phase = step / 500 % 3;  // grow, churn, shrink
      uint32_t allocPercent = phase == 0 ? 70 : phase == 1 ? 50 : 30;
      if (run.live.empty() || run.Pick(0, 99) < allocPercent) run.Allocate(); else run.Release();
      if (run.Pick(0, 199) == 0) run.Sweep();
      ASSERT_FALSE(HasFatalFailure()) << "seed " << seed << " step " << step;
      ASSERT_EQ(heaptest::Verify(run.model), "") << "seed " << seed << " step " << step;
    }
    while (!run.live.empty()) run.Release();
    EXPECT_EQ(heaptest::Verify(run.model), "");
    EXPECT_EQ(ZRT_busymem, 0u);
  }
}

// Enough class 0 blocks to make the variable-block index renumber and grow
// several times; first fit must still follow the ring.
TEST(HeapModel, ManyVariableBlocks) {
  heaptest::FreshHeap(false, 0, 64 << 20);
  Workload run(7);
  for (int i = 0; i < 3000; ++i) {
    uint32_t size = run.Pick(2100, 3960);  // one part per block
    Header* h = heaptest::Allocate(run.model, size);
    ASSERT_NE(h, nullptr);
    run.live.push_back(h);
  }
  for (int step = 0; step < 4000; ++step) {
    run.Release();
    run.Allocate(run.Pick(81, 2000));
    ASSERT_FALSE(HasFatalFailure()) << step;
  }
  EXPECT_EQ(heaptest::Verify(run.model), "");
  while (!run.live.empty()) run.Release();
  EXPECT_EQ(ZRT_busymem, 0u);
}

// Blocks returned between renumberings leave holes in the index; the
// renumbering closes them and first fit still follows the ring.
TEST(HeapModel, RenumberingAfterReturnedBlocks) {
  heaptest::FreshHeap(false, 0, 64 << 20);
  Workload run(11);
  for (int i = 0; i < 200; ++i) run.Allocate(run.Pick(2100, 3960));  // one part per block
  for (int i = 0; i < 100; ++i) run.Release();
  for (int i = 0; i < 400; ++i) {
    run.Allocate(i % 2 ? run.Pick(2100, 3960) : run.Pick(81, 2000));
    ASSERT_FALSE(HasFatalFailure()) << i;
    ASSERT_EQ(heaptest::Verify(run.model), "") << i;
  }
  while (!run.live.empty()) run.Release();
  EXPECT_EQ(ZRT_busymem, 0u);
}

}  // namespace
