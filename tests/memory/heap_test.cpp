#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "exceptions/handler.h"
#include "harness/child.h"
#include "memory/heap_verify.h"
#include "memory/pool.h"

namespace {

using heap::Block;
using heap::Header;
using heaptest::Model;

uint32_t Offset(Header* h) { return heap::Distance(heap::BlockOf(h), h); }

std::vector<std::pair<uint32_t, uint32_t>> FreeParts(Block* b) {  // (offset, size)
  std::vector<std::pair<uint32_t, uint32_t>> parts;
  for (Header* f = b->freeList; f != nullptr; f = f->nextFree)
    parts.push_back({heap::Distance(b, f), heap::PartSize(f)});
  return parts;
}

class Heap : public ::testing::Test {
 protected:
  void SetUp() override { heaptest::FreshHeap(); }
  void TearDown() override {
    EXPECT_EQ(heaptest::Verify(model), "");
    while (!model.live.empty()) heaptest::Release(model, model.live.begin()->first);
    EXPECT_EQ(ZRT_busymem, 0u) << "every block went back to the pool";
  }
  Header* Alloc(uint32_t size) { return heaptest::Allocate(model, size); }
  void Free(Header* h) { heaptest::Release(model, h); }
  Model model;
};

TEST_F(Heap, SizeClassBoundaries) {
  struct Case { uint32_t size, partSize, cls; } cases[] = {
      {1, 16, 2}, {8, 16, 2}, {9, 24, 3}, {80, 88, 11}, {81, 96, 0}, {3960, 3968, 0},
      {3961, 3976, 12}, {10000, 10008, 12},
  };
  for (auto c : cases) {
    EXPECT_EQ(xrMM_Align(c.size), c.partSize) << c.size;
    Header* h = Alloc(c.size);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->td, zrt_td_null);
    if (c.cls == 12) {
      auto* b = reinterpret_cast<Block*>(reinterpret_cast<char*>(h) - 32);
      EXPECT_EQ(b->cls, 12u);
      EXPECT_EQ(b->size, c.partSize) << "a large block's payload is the part size";
      EXPECT_EQ(b->free, c.size) << "and its free field the requested size";
      EXPECT_EQ(h->info, uint32_t(ZRT_OBJ_LARGE | ZRT_OBJ_EXPLICIT));
    } else {
      EXPECT_EQ(heap::BlockOf(h)->cls, c.cls) << c.size;
      EXPECT_EQ(heap::PartSize(h), c.partSize);
      EXPECT_EQ(heap::RequestedSize(h), c.size);
      EXPECT_EQ(heap::Flags(h), uint32_t(ZRT_OBJ_EXPLICIT));
    }
  }
  EXPECT_EQ(heaptest::Verify(model), "");
}

TEST_F(Heap, PartsPerBlock) {
  const uint32_t want[] = {0, 508, 254, 169, 127, 101, 84, 72, 63, 56, 50, 46};
  for (int c = 1; c <= 11; ++c) EXPECT_EQ(xrMM_parts[c], want[c]) << c;
}

TEST_F(Heap, FirstVariableBlockLayout) {
  Header* h = Alloc(88);
  ASSERT_NE(h, nullptr);
  Block* b = heap::BlockOf(h);
  EXPECT_EQ(Offset(h), 4000u) << "the part is cut from the top of the payload";
  EXPECT_EQ(FreeParts(b), (std::vector<std::pair<uint32_t, uint32_t>>{{32, 3968}}));
  EXPECT_EQ(b->free, 3968u);
  EXPECT_EQ(b->variable, 1);
  EXPECT_EQ(ZRT_busymem, 4096u);
}

TEST_F(Heap, VariablePartMergesWithBothNeighbours) {
  Header* x1 = Alloc(88);  // offsets 4000, 3904, 3808, 3712
  Header* x2 = Alloc(88);
  Header* x3 = Alloc(88);
  Header* x4 = Alloc(88);
  Block* b = heap::BlockOf(x1);
  ASSERT_EQ(Offset(x4), 3712u);
  Free(x3);
  Free(x1);
  EXPECT_EQ(FreeParts(b).size(), 3u);
  Free(x2);
  EXPECT_EQ(FreeParts(b), (std::vector<std::pair<uint32_t, uint32_t>>{{32, 3680}, {3808, 288}}));
  EXPECT_EQ(b->free, 3680u + 288u);
  Free(x4);
}

// A block whose only free part (152 bytes, at offset 32) sits under three
// live parts; a part may be cut from it only when at least 16 bytes remain.
TEST(VariableParts, RestsTooSmallForAHeaderArePassedOver) {
  struct Case { uint32_t size, total; bool sameBlock; uint32_t offset; } cases[] = {
      {144, 152, true, 32},   // exact fit
      {128, 136, true, 48},   // 16 bytes stay free below
      {136, 144, false, 0},   // 8 would stay: passed over, a new block
  };
  for (auto c : cases) {
    heaptest::FreshHeap();
    Model m;
    Header* top = heaptest::Allocate(m, 3700);  // 3712 bytes at 384
    heaptest::Allocate(m, 96);                   // 104 at 280
    heaptest::Allocate(m, 88);                   // 96 at 184
    ASSERT_EQ(FreeParts(heap::BlockOf(top)), (std::vector<std::pair<uint32_t, uint32_t>>{{32, 152}}));
    ASSERT_EQ(xrMM_Align(c.size), c.total);
    Header* h = heaptest::Allocate(m, c.size);
    EXPECT_EQ(heap::BlockOf(h) == heap::BlockOf(top), c.sameBlock) << c.size;
    if (c.sameBlock) {
      EXPECT_EQ(Offset(h), c.offset) << c.size;
    }
    EXPECT_EQ(heaptest::Verify(m), "");
  }
}

TEST_F(Heap, ReturningTheLastPartReturnsTheBlock) {
  for (uint32_t size : {8u, 80u, 81u, 3960u, 3961u, 20000u}) {
    Header* h = Alloc(size);
    ASSERT_NE(h, nullptr);
    uint32_t busy = ZRT_busymem;
    EXPECT_EQ(busy, size > 3960 ? heap::Align(size) + 32 : 4096u);
    Free(h);
    EXPECT_EQ(ZRT_busymem, 0u) << size;
    for (uint32_t c = 0; c < 13; ++c) {
      EXPECT_EQ(xrMM_f_blocks[c]->next, xrMM_f_blocks[c]);
      EXPECT_EQ(xrMM_b_blocks[c]->next, xrMM_b_blocks[c]);
    }
  }
}

TEST_F(Heap, PartFreedInAFullBlockWaitsForTheSweep) {
  std::vector<Header*> parts;
  for (uint32_t i = 0; i < xrMM_parts[2]; ++i) parts.push_back(Alloc(8));
  Block* full = heap::BlockOf(parts[0]);
  EXPECT_EQ(xrMM_b_blocks[2]->next, full) << "the full block moved to the busy ring";
  EXPECT_EQ(xrMM_f_blocks[2]->next, xrMM_f_blocks[2]);
  Header* freed = parts[100];
  Free(freed);
  Header* next = Alloc(8);
  EXPECT_NE(heap::BlockOf(next), full) << "the freed part is not handed out again";
  EXPECT_EQ(heaptest::Verify(model), "");
  heap::Lock();
  xrMM_MakeFree(full);  // what the sweep does with a block that has free parts
  heap::Unlock();
  EXPECT_EQ(Alloc(8), freed);
  Free(next);
}

TEST_F(Heap, FixedPartsReturnToTheirListInAddressOrder) {
  std::vector<Header*> parts;
  for (int i = 0; i < 10; ++i) parts.push_back(Alloc(40));
  for (int i : {7, 2, 9, 4}) Free(parts[i]);
  Block* b = heap::BlockOf(parts[0]);
  std::vector<Header*> order;
  for (Header* f = b->freeList; f != nullptr && order.size() < 5; f = f->nextFree) order.push_back(f);
  EXPECT_EQ(order[0], parts[2]);
  EXPECT_EQ(order[1], parts[4]);
  EXPECT_EQ(order[2], parts[7]);
  EXPECT_EQ(order[3], parts[9]);
  EXPECT_EQ(heaptest::Verify(model), "") << "every part's bit agrees with the list";
  EXPECT_EQ(Alloc(40), parts[2]) << "the lowest free part is taken first";
  EXPECT_EQ(heaptest::Verify(model), "");
}

// With collection off, the threshold stops growth until a collection grants
// an allowance; the hook stands in for the collector.
TEST(HeapLimits, ThresholdAllowanceAndHeapLimit) {
  struct Case {
    int32_t threshold, limit;
    bool defragWanted;
  } cases[] = {{8192, 1 << 24, false}, {1 << 24, 10000, true}};
  for (auto c : cases) {
    heaptest::FreshHeap(false, c.threshold, c.limit);
    Model m;
    std::vector<Header*> parts;
    Header* h;
    while ((h = heaptest::Allocate(m, 40)) != nullptr) parts.push_back(h);
    EXPECT_EQ(ZRT_busymem, 8192u) << "two blocks fit, the third would pass the limit";
    EXPECT_EQ(xrMM_DoDefrag, c.defragWanted);
    EXPECT_EQ(heaptest::Verify(m), "");
    xrMM_COLLECTOR = heap::GrantAllowance;
    ZRT_COLLECT();
    if (c.defragWanted) {
      EXPECT_EQ(heaptest::Allocate(m, 40), nullptr) << "the heap limit is hard";
    } else {
      EXPECT_EQ(xrMM_GCTHRESCNT, 8192 / 3);
      EXPECT_NE(heaptest::Allocate(m, 40), nullptr) << "the allowance grants one more block";
      EXPECT_EQ(xrMM_GCTHRESCNT, 8192 / 3 - 4096);
      EXPECT_EQ(ZRT_busymem, 12288u);
    }
    while (!m.live.empty()) heaptest::Release(m, m.live.begin()->first);
    ZRT_COLLECT();
    if (!c.defragWanted) {
      EXPECT_EQ(xrMM_GCTHRESCNT, 8192) << "an empty heap may grow back to the threshold";
    }
  }
}

// The allowance a collection grants: a third of the threshold, or what is
// left below it while busy memory is under twice that third; none while the
// threshold is not below the heap limit. With no allowance, a threshold
// below one block refuses even the first.
TEST(HeapLimits, AllowanceAtItsBoundaries) {
  struct Case { int32_t threshold, limit; uint32_t blocks; int32_t allowance; } cases[] = {
      {12289, 1 << 24, 1, 12289 - 4096},  // 4096 < 2 * 4096
      {12289, 1 << 24, 2, 4096},          // 8192 is not below 2 * 4096
      {1 << 20, 1 << 20, 1, 0},           // threshold equal to the limit
  };
  for (auto c : cases) {
    heaptest::FreshHeap(false, c.threshold, c.limit);
    Model m;
    for (uint32_t i = 0; i < c.blocks; ++i) ASSERT_NE(heaptest::Allocate(m, 3000), nullptr);
    ASSERT_EQ(ZRT_busymem, 4096 * c.blocks);
    xrMM_COLLECTOR = heap::GrantAllowance;
    ZRT_COLLECT();
    EXPECT_EQ(xrMM_GCTHRESCNT, c.allowance) << c.threshold << " " << c.blocks;
    while (!m.live.empty()) heaptest::Release(m, m.live.begin()->first);
  }
  heaptest::FreshHeap(false, 4000, 1 << 24);
  Model m;
  EXPECT_EQ(heaptest::Allocate(m, 40), nullptr) << "no allowance: the threshold holds from the start";
  EXPECT_FALSE(xrMM_DoDefrag) << "a due collection is no reason to compact";
}

int hookCalls;
void CountingCollector() {
  ++hookCalls;
  heap::GrantAllowance();
}

TEST(HeapLimits, AutomaticCollectionRetriesOnce) {
  heaptest::FreshHeap(true, 4096, 1 << 24);
  xrMM_COLLECTOR = CountingCollector;
  hookCalls = 0;
  Model m;
  Header* a = heaptest::Allocate(m, 3000);
  Header* b = heaptest::Allocate(m, 3000);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr) << "the collection's allowance lets the second block in";
  EXPECT_EQ(hookCalls, 1);
  xrMM_COLLECTOR = [] { ++hookCalls; };
  EXPECT_EQ(heaptest::Allocate(m, 3000), nullptr) << "a collection that frees nothing fails";
  EXPECT_EQ(hookCalls, 2);
  EXPECT_EQ(heaptest::Verify(m), "");
}

TEST(HeapLimits, Settings) {
  heaptest::FreshHeap(false, 0, -1);
  EXPECT_EQ(ZRT_threshold, 0xFFFFFFFFu);
  EXPECT_EQ(ZRT_maxmem, 0xFFFFFFFFu);
  EXPECT_EQ(pool::reserved, pool::Bytes(4194304u, pool::pages)) << "a pool of 4 MiB without a limit";
  heaptest::FreshHeap(false, 100000, 1 << 20);
  ZRT_GC_INCREASE(false, 50000, 1 << 19);
  EXPECT_EQ(ZRT_threshold, 100000u) << "the larger threshold wins";
  EXPECT_EQ(ZRT_maxmem, 1u << 20);
  EXPECT_FALSE(xrMM_GCAUTO);
  ZRT_GC_INCREASE(true, 200000, 1 << 21);
  EXPECT_EQ(ZRT_threshold, 200000u);
  EXPECT_EQ(ZRT_maxmem, 1u << 21);
  EXPECT_TRUE(xrMM_GCAUTO);
  ZRT_GC_INCREASE(false, -5, 0);
  EXPECT_EQ(ZRT_threshold, 0xFFFFFFFFu);
  EXPECT_TRUE(xrMM_GCAUTO) << "once on, automatic collection stays on";
}

// Growing past the reservation keeps the pool: the heap goes on serving
// from it, and the pool's refusal asks for compaction.
TEST(HeapLimits, PoolKeptWhenGrowthFails) {
  heaptest::FreshHeap(false, 0, 1 << 16);
  char* base = pool::base;
  ZRT_GC_INCREASE(false, 0, 1 << 24);
  EXPECT_EQ(pool::base, base);
  EXPECT_EQ(ZRT_maxmem, 1u << 24);
  Model m;
  while (heaptest::Allocate(m, 2000) != nullptr) {
  }
  EXPECT_GE(ZRT_busymem + 2 * 4096, pool::reserved) << "the pool's reservation, not the new limit";
  EXPECT_LE(ZRT_busymem, pool::reserved);
  EXPECT_TRUE(xrMM_DoDefrag);
  while (!m.live.empty()) heaptest::Release(m, m.live.begin()->first);
}

// Blocks of any size fill the heap up to its limit: the pool never refuses
// first, whatever the chunks' rounding (whole pages in a pool reserved at
// twice the limit, cache lines in one of a sixty-fourth more).
TEST(HeapLimits, BlocksReachTheHeapLimit) {
  constexpr int32_t kLimit = 1 << 20;
  for (bool pages : {true, false}) {
    for (uint32_t size : {40u, 3000u, 3961u, 4100u, 8200u, 16384u}) {
      pool::tryPages = pages;
      heaptest::FreshHeap(false, 0, kLimit);
      pool::tryPages = true;
      ASSERT_EQ(pool::pages, pages);
      Model m;
      std::vector<Header*> parts;
      for (Header* h; (h = heaptest::Allocate(m, size)) != nullptr;) parts.push_back(h);
      uint32_t need = size > 3960 ? heap::Align(size) + 32 : 4096;
      EXPECT_GT(ZRT_busymem + need, uint32_t(kLimit)) << size << ": stopped before the limit";
      EXPECT_LE(ZRT_busymem, uint32_t(kLimit)) << size;
      EXPECT_EQ(heaptest::Verify(m), "");
      for (Header* h : parts) heaptest::Release(m, h);
      EXPECT_EQ(ZRT_busymem, 0u);
    }
  }
}

// There is one pool and one heap: making them again changes neither the
// pool nor the blocks cut from it, and the heap goes on serving.
TEST_F(Heap, SecondCreationKeepsThePoolAndTheHeap) {
  Header* before = Alloc(100);
  char* base = pool::base;
  uint32_t reserved = pool::reserved;
  EXPECT_NE(ZRT_InitHeap(1 << 20, 0), 0u);
  ZRT_GC_INIT(false, 0, 1 << 20);
  EXPECT_EQ(pool::base, base);
  EXPECT_EQ(pool::reserved, reserved);
  EXPECT_EQ(ZRT_maxmem, 16u << 20) << "a smaller limit is not taken";
  for (uint32_t size : {8u, 100u, 3000u, 5000u}) {
    Header* h = Alloc(size);
    ASSERT_NE(h, nullptr);
    EXPECT_GE(reinterpret_cast<char*>(h), base);
    EXPECT_LT(reinterpret_cast<char*>(h), base + reserved);
  }
  EXPECT_EQ(heaptest::Verify(model), "");
  Free(before);
}

TEST(HeapLimits, ImpossibleSizesFail) {
  heaptest::FreshHeap();
  Header* h = reinterpret_cast<Header*>(1);
  xrMM_allocate(&h, 0xFFFFFFF0u);
  EXPECT_EQ(h, nullptr);
  xrMM_allocate(&h, 0x7FFFFFFFu);
  EXPECT_EQ(h, nullptr);
  h = reinterpret_cast<Header*>(1);
  xrMM_allocate(&h, 0);
  EXPECT_EQ(h, nullptr) << "a part would be its header alone";
  EXPECT_EQ(ZRT_busymem, 0u);
}

// Emptied blocks' chunks are kept for the next blocks, but stay the pool's
// free memory: a request that needs them merged again gets them.
TEST(HeapPool, KeptChunksAreReusedAndGivenBack) {
  heaptest::FreshHeap(false, 0, 16 * 4096);
  Model m;
  std::vector<Header*> parts;
  for (Header* h; (h = heaptest::Allocate(m, 3000)) != nullptr;) parts.push_back(h);  // a block each
  ASSERT_GE(parts.size(), 14u) << "the pool is full";
  for (Header* h : parts) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(heap::BlockOf(h)) % 64, 0u) << "headers lie in one cache line";
  }
  Block* last = heap::BlockOf(parts.back());
  heaptest::Release(m, parts.back());
  parts.pop_back();
  Header* again = heaptest::Allocate(m, 3000);
  EXPECT_EQ(heap::BlockOf(again), last) << "the chunk just returned serves the next block";
  parts.push_back(again);
  while (!parts.empty()) {
    heaptest::Release(m, parts.back());
    parts.pop_back();
  }
  Header* big = heaptest::Allocate(m, 12 * 4096);
  ASSERT_NE(big, nullptr) << "the kept single pages went back and merged";
  EXPECT_EQ(heaptest::Verify(m), "");
  heaptest::Release(m, big);
  EXPECT_EQ(ZRT_busymem, 0u);
}

// The pool's other users get the chunks the heap keeps when nothing else is
// left.
TEST(HeapPool, MallocTakesBackKeptChunks) {
  heaptest::FreshHeap(false, 0, 16 * 4096);
  Model m;
  std::vector<Header*> parts;
  for (Header* h; (h = heaptest::Allocate(m, 3000)) != nullptr;) parts.push_back(h);
  for (int i = 0; i < 3; ++i) {  // the three newest blocks, neighbours in the pool
    heaptest::Release(m, parts.back());
    parts.pop_back();
  }
  ZRT_ADDRESS chunk = ZRT_malloc(3 * 4096);
  ASSERT_NE(chunk, nullptr) << "the kept blocks' chunks went back and merged";
  ZRT_free(chunk, 3 * 4096);
  for (Header* h : parts) heaptest::Release(m, h);
  EXPECT_EQ(heaptest::Verify(m), "");
}

// A pool made only after its first creation failed serves the heap: no
// block is made without a pool, and the heap's records beside the blocks
// are made for the pool the blocks come from.
TEST(HeapPool, PoolMadeLaterServesTheHeap) {
  heaptest::FreshHeap();
  pool::Abandon();  // as after a creation the system refused
  Model m;
  for (uint32_t size : {40u, 200u, 5000u}) {
    EXPECT_EQ(heaptest::Allocate(m, size), nullptr) << size << ": no pool, no block";
  }
  ASSERT_EQ(ZRT_InitHeap(1 << 20, 0), 0u);
  std::vector<Header*> parts;
  for (uint32_t size : {40u, 200u, 5000u, 40u, 200u}) {
    Header* h = heaptest::Allocate(m, size);
    ASSERT_NE(h, nullptr) << size;
    EXPECT_GE(reinterpret_cast<char*>(h), pool::base);
    EXPECT_LT(reinterpret_cast<char*>(h), pool::base + pool::reserved);
    parts.push_back(h);
  }
  EXPECT_EQ(heaptest::Verify(m), "");
  for (Header* h : parts) heaptest::Release(m, h);
  EXPECT_EQ(heaptest::Verify(m), "");
  EXPECT_EQ(ZRT_busymem, 0u);
}

TEST(PermanentRecords, PageBoundaries) {
  ZRT_InitMem();
  EXPECT_EQ(ZRT_AllocMem(4097), nullptr);
  auto* a = static_cast<char*>(ZRT_AllocMem(3800));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 4096, 0u);
  EXPECT_EQ(ZRT_AllocMem(96), a + 3800);
  EXPECT_EQ(ZRT_AllocMem(4097), nullptr);
  EXPECT_EQ(ZRT_AllocMem(200), a + 3896) << "a request that fits keeps the page";
  auto* b = static_cast<char*>(ZRT_AllocMem(1));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 4096, 0u) << "the rest of a full page is abandoned";
  EXPECT_NE(ZRT_AllocMem(4096), nullptr);
  EXPECT_NE(ZRT_AllocMem(4096), nullptr);
}

TEST(HeapHelpers, FillAndAlign) {
  uint32_t words[34] = {};
  xrMM_SetGap(&words[1]);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 0x84761853u);
  EXPECT_EQ(words[32], 0x84761853u);
  EXPECT_EQ(words[33], 0u);
  xrMM_SetNil(&words[1], 8);
  EXPECT_EQ(words[2], 0u);
  EXPECT_EQ(words[3], 0x84761853u);
  EXPECT_EQ(xrMM_Align(0), 8u);
}

// An assertion raised inside the heap leaves the heap mutex free, so a
// handler that catches it and every other thread can go on allocating.
TEST(HeapAssertions, RaisingReleasesTheHeapMutex) {
  xrMM_BEGIN();  // kernel start-up: exception frames need the coroutine registry
  heaptest::FreshHeap();
  static Header* part;  // found free while the mutex is held
  Header *below, *keep;
  xrMM_allocate(&part, 88);
  xrMM_allocate(&below, 88);
  xrMM_allocate(&keep, 88);
  xrMM_dealloc(below);
  xrMM_dealloc(part);  // merges into below's free part; its header stays as it was
  // Each level held is a suspension hold too (a console break waits for its
  // end); raising gives back both.
  uint32_t hold = os2::threadLocal.hold;
  heap::Lock();
  heap::Lock();
  uint32_t twoLevels = os2::threadLocal.hold;
  heap::Unlock();
  EXPECT_GT(os2::threadLocal.hold, hold);
  EXPECT_LT(os2::threadLocal.hold, twoLevels);
  heap::Unlock();
  EXPECT_EQ(os2::threadLocal.hold, hold);
  static uint32_t number;
  bool raised = exc::Protect([] { xrMM_dealloc(part); },
                             [] {
                               number = exc::CurrentSource()->number;
                               return false;
                             });
  EXPECT_TRUE(raised);
  EXPECT_EQ(number, 122u);
  EXPECT_EQ(os2::threadLocal.hold, hold);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([done] {  // left blocked, should the mutex stay taken
    Header* h;
    xrMM_allocate(&h, 100);
    *done = h != nullptr;
  }).detach();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!*done && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(*done) << "another thread could not take the heap mutex";
}

// An assertion raised by a thread that does not hold the heap mutex leaves
// the holder's levels alone.
TEST(HeapAssertions, RaiserWithoutTheMutexReleasesNothing) {
  xrMM_BEGIN();
  heaptest::FreshHeap();
  std::atomic<int> stage{0};
  std::thread holder([&stage] {
    heap::Lock();
    heap::Lock();
    stage = 1;
    while (stage != 2) std::this_thread::yield();
    heap::Unlock();
    heap::Unlock();
    stage = 3;
  });
  while (stage != 1) std::this_thread::yield();
  static Block damaged;  // magic 0
  static uint32_t number;
  number = 0;
  bool raised = exc::Protect([] { xrMM_MakeBusy(&damaged); },
                             [] {
                               number = exc::CurrentSource()->number;
                               return false;
                             });
  EXPECT_TRUE(raised);
  EXPECT_EQ(number, 101u);
  stage = 2;
  holder.join();
  Header* h;
  xrMM_allocate(&h, 100);
  ASSERT_NE(h, nullptr) << "the holder gave back both of its levels";
  xrMM_dealloc(h);
  EXPECT_EQ(heap::UnlockAll(), 0u) << "nothing is held any more";
}

// The first thread to take the heap holds it without the mutex until
// another asks: that one waits for the first to let go, and from then on
// both exclude each other through the mutex.
TEST(HeapMutex, ExcludesAcrossTheFirstHoldersHandover) {
  heaptest::FreshHeap();
  heap::Lock();  // this thread is the first holder
  std::atomic<bool> entered{false};
  static uint32_t counter;  // changed only under the heap mutex
  counter = 0;
  constexpr uint32_t kRounds = 200000;
  std::thread other([&entered] {
    heap::Lock();
    entered = true;
    heap::Unlock();
    for (uint32_t i = 0; i < kRounds; ++i) {
      heap::Lock();
      counter = counter + 1;
      heap::Unlock();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered) << "the other thread got in while the first held the heap";
  heap::Unlock();
  for (uint32_t i = 0; i < kRounds; ++i) {
    heap::Lock();
    counter = counter + 1;
    heap::Unlock();
  }
  other.join();
  EXPECT_TRUE(entered);
  EXPECT_EQ(counter, 2 * kRounds) << "an increment under the heap mutex was lost";
}

// Descriptors built by several threads at once all reach the kernel
// module's type list.
TEST(TypeDescriptors, BuiltConcurrently) {
  heaptest::FreshHeap();
  constexpr int kThreads = 4, kEach = 5000;
  static uint32_t noPointers[] = {ZRT_PL_END};
  auto count = [] {
    int n = 0;
    for (ZRT_TypeDesc* t = heap::runtimeModule.types; t != nullptr; t = t->next) ++n;
    return n;
  };
  int before = count();
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ready] {
      ++ready;
      while (ready != kThreads) {
      }
      for (int i = 0; i < kEach; ++i) {
        ZRT_TypeDesc* td;
        xrMM_ini_type_desc(&td, "T", 1, 4, noPointers);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count(), before + kThreads * kEach);
}

// Consistency checks end the program with the assertion code.
TEST(HeapAssertions, DamageIsReportedWithItsCode) {
  struct Case { const char* what; const char* code; } cases[] = {
      {"double-free-fixed", "122"}, {"double-free-fixed-above-head", "122"},
      {"double-free-variable", "122"}, {"bad-magic", "122"},
      {"free-sentinel", "120"}, {"free-busy-sentinel", "121"}, {"free-garbage", "119"},
      {"busy-with-free-part", "102"}, {"free-without-free-part", "104"},
      {"busy-bad-magic", "101"}, {"free-bad-magic", "103"},
  };
  for (auto c : cases) {
    auto r = qubtest::Run("prog_heap_damage", {c.what});
    EXPECT_EQ(r.exitCode, 9) << c.what << "\n" << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.code), std::string::npos) << c.what << ": " << r.out << r.err;
    EXPECT_EQ(r.out.find("survived"), std::string::npos) << c.what;
  }
}

}  // namespace
