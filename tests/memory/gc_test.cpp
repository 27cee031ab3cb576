#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "harness/child.h"
#include "memory/gc_fixture.h"
#include "memory/pool.h"

namespace {

using namespace gctest;

constexpr uint32_t kSizes[] = {16, 200, 5000};  // a fixed-size class, class 0, class 12

TEST_F(Collector, GlobalsKeepObjectsUntilCleared) {
  for (uint32_t size : kSizes) {
    Node* n = New(size);
    n->Set(size);
    roots[3] = n;
    uint32_t used = ZRT_usedmem;
    for (int i = 0; i < 3; ++i) ZRT_COLLECT();
    ASSERT_EQ(roots[3], n) << size;
    EXPECT_TRUE(n->Intact());
    EXPECT_EQ(VerifyLive({{n}}), "") << size;
    roots[3] = nullptr;
    ZRT_COLLECT();
    EXPECT_EQ(ZRT_usedmem, used - size) << size;
    EXPECT_EQ(VerifyLive({}), "") << size;
    EXPECT_EQ(ZRT_busymem, 0u) << "the emptied block went back to the pool";
  }
}

// Every entry form of pointer lists, in a module's globals and in records.
uint32_t unalignedOffsets[] = {6, ZRT_PL_END};  // a pointer at offset 2
ZRT_TypeDesc unalignedType = MakeType("Packed", 8, unalignedOffsets);
ZRT_TypeDesc ptrArrayRecord = MakeType("Pointers", 20, nullptr);  // pointers at 4..12
uint32_t ptrArrayOffsets[] = {ZRT_PL_ARRAY, 16, 8, ZRT_PL_END};
ZRT_TypeDesc nested = MakeType("Nested", 48, nullptr);
// A node record at 0, an array of two node records at 16 and 32.
uint32_t nestedOffsets[] = {ZRT_PL_RECORD, Word(&nodeType), 4,
                            ZRT_PL_ARRAY,  36, ZRT_PL_RECORD, Word(&nodeType), 20, ZRT_PL_END};

struct GlobalRecords {
  uint32_t pad;
  Node n;        // record at 4
  Node list[3];  // record array at 20..52
  void* ptrs[2];
};
GlobalRecords globalRecords;
uint32_t recordGlobals[] = {ZRT_PL_RECORD, Self(nodeType), Word(&globalRecords.n),
                            ZRT_PL_ARRAY,  Word(&globalRecords.list[2]), ZRT_PL_RECORD,
                            Self(nodeType), Word(&globalRecords.list[0]),
                            ZRT_PL_ARRAY,  Word(&globalRecords.ptrs[1]), Word(&globalRecords.ptrs[0]),
                            ZRT_PL_END};
ZRT_ModuleDesc recordModule{nullptr, nullptr, "GcRecords", recordGlobals, nullptr, nullptr, nullptr};

TEST_F(Collector, EveryPointerListFormIsTraced) {
  ptrArrayRecord.offsets = ptrArrayOffsets;
  nested.offsets = nestedOffsets;
  ZRT_MODULEXE(&recordModule);
  globalRecords = {};
  std::vector<const void*> live;
  auto keep = [&](void* p) {
    live.push_back(p);
    return static_cast<Node*>(p);
  };
  globalRecords.n.next = keep(New());
  globalRecords.list[0].other = keep(New());
  globalRecords.list[2].next = keep(New());
  globalRecords.ptrs[1] = keep(New());
  ZRT_ADDRESS p;
  ZRT_NEW(&unalignedType, &p, 8, 0);
  roots[0] = keep(p);
  void* target = keep(New());
  std::memcpy(static_cast<char*>(p) + 2, &target, 4);
  ZRT_NEW(&ptrArrayRecord, &p, 20, 0);
  roots[1] = keep(p);
  static_cast<void**>(p)[3] = keep(New());
  ZRT_NEW(&nested, &p, 96, 0);  // two Nested values
  roots[2] = keep(p);
  auto* words = static_cast<void**>(p);
  words[0] = keep(New());       // first value's node record, next
  words[9] = keep(New());       // first value's second array element, other
  words[12 + 4] = keep(New());  // second value's first array element, next
  words[2] = New();             // the node record's payload: not a pointer
  uint32_t lens[] = {2, 3};
  ZRT_NEW_OPEN(zrt_td_ptr, &roots[4], 4, lens, 2, 0);  // 6 pointers
  keep(roots[4]);
  void** elements = static_cast<void**>(*static_cast<void**>(roots[4]));
  keep(elements);
  elements[5] = keep(New());
  for (int i = 0; i < 5; ++i) New();  // garbage beside them
  ZRT_COLLECT();
  EXPECT_EQ(ZRT_objects, live.size());
  std::vector<Expected> expected;
  for (const void* q : live) expected.push_back({q});
  EXPECT_EQ(VerifyLive(expected), "");
  EXPECT_EQ(nodeType.queueNext | nodeType.pendingFirst | nodeType.pendingLast | nested.pendingLast,
            0u) << "queue fields are 0 outside a collection";
  globalRecords = {};
  ZRT_MODULES = ZRT_MODULES->next;  // the record module leaves again
}

TEST_F(Collector, UnreachableCyclesGoInOneCollection) {
  for (uint32_t size : kSizes) {
    Node* a = New(size);
    Node* b = New(16);
    Node* c = New(5000);
    a->next = b;
    b->next = c;
    c->next = a;
    a->other = a;
    ZRT_COLLECT();
    EXPECT_EQ(ZRT_objects, 0u) << size;
  }
}

// A local variable is a root when stacks are scanned, and only then.
TEST_F(Collector, StackRootsOnlyWithAutomaticCollection) {
  ZRT_ADDRESS local;
  ZRT_NEW(&nodeType, &local, 16, 0);
  static_cast<Node*>(local)->Set(7);
  asm volatile("" : : "m"(local));
  xrMM_GCAUTO = 1;
  ZRT_COLLECT();
  EXPECT_EQ(ZRT_objects, 1u);
  EXPECT_TRUE(static_cast<Node*>(local)->Intact());
  EXPECT_EQ(heap::Flags(HeaderOf(local)), 0u) << "stack-referenced flag cleared by the sweep";
  xrMM_GCAUTO = 0;
  ZRT_COLLECT();
  EXPECT_EQ(ZRT_objects, 0u);
}

uint32_t planted;  // the object's address, XOR kHide: not a pointer anyone scans
constexpr uint32_t kHide = 0x5A5A5A5A;

// Allocates an object between two others and leaves its address + delta
// at `where`; the address itself stays on no scanned stack.
__attribute__((noinline)) void Plant(uint32_t size, int32_t delta, uint8_t* where) {
  static ZRT_ADDRESS hidden;
  New(size);  // neighbours, so that a block outlives the object
  ZRT_NEW(&nodeType, &hidden, size, 0);
  New(size);
  uint32_t value = Word(hidden) + uint32_t(delta);
  std::memcpy(where, &value, 4);
  planted = Word(hidden) ^ kHide;
  hidden = nullptr;
}

// Plants a word `delta` from a new object's data at `where` (a byte of
// the fake stack, or 1000 for a saved register), collects with stack
// scanning, and returns the objects left. Out of line, like everything that
// handles the address, so that the test's own frame never holds it.
__attribute__((noinline)) uint32_t CollectPlanted(uint32_t size, int32_t delta, uint32_t where) {
  fakeStack.Register();
  xrMM_GCAUTO = 1;
  Plant(size, delta, where < 1000 ? fakeStack.bytes + where : fakeStack.Registers() + 12);
  ScrubStack();
  ZRT_COLLECT();
  fakeStack.Unregister();
  xrMM_GCAUTO = 0;
  return ZRT_objects;
}

__attribute__((noinline)) std::string VerifyPlanted() {
  return VerifyLive({{reinterpret_cast<void*>(uintptr_t(planted ^ kHide))}});
}

// Stack words and saved registers keep the object they point into; a word
// pointing at an object's header does not.
TEST_F(Collector, InteriorWordsKeepObjectsHeaderWordsDoNot) {
  struct Case {
    uint32_t size;
    int32_t delta;  // from the object's data
    bool kept;
  } cases[] = {
      {16, 0, true},      {16, 15, true},     {16, 9, true},    {16, -8, false}, {16, -1, false},
      {16, 16, false},    {200, 100, true},   {200, -4, false}, {200, 199, true},
      {5000, 4999, true}, {5000, -8, false},  {5000, 0, true},
  };
  for (auto c : cases) {
    for (uint32_t where : {0u, 13u, 252u, 1000u}) {  // first, unaligned, last word; a register
      uint32_t left = CollectPlanted(c.size, c.delta, where);
      EXPECT_EQ(left, c.kept ? 1u : 0u) << c.size << " " << c.delta << " at " << where;
      if (c.kept && left == 1) {
        EXPECT_EQ(VerifyPlanted(), "");
      }
      ZRT_COLLECT();
      ASSERT_EQ(ZRT_objects, 0u);
    }
  }
}

// Only a plausible range of a stack is read: one that runs the wrong way
// is skipped, and one that starts below its workspace is clipped to it.
// The fake stack's top is moved after registration; words sit at 8 and 200.
__attribute__((noinline)) uint32_t CollectPlantedWith(uint32_t where, int32_t top, int32_t limit) {
  fakeStack.Register();
  fakeStack.record.stackTop = Word(fakeStack.bytes) + uint32_t(top);
  fakeStack.record.stackLimit = limit < 0 ? 0 : Word(fakeStack.bytes) + uint32_t(limit);
  xrMM_GCAUTO = 1;
  Plant(16, 4, fakeStack.bytes + where);
  ScrubStack();
  uint32_t raised = Raised(ZRT_COLLECT);
  fakeStack.Unregister();
  xrMM_GCAUTO = 0;
  return raised != 0 ? 99 : ZRT_objects;
}

TEST_F(Collector, ImplausibleStackRangesAreSkippedOrClipped) {
  struct Case {
    const char* what;
    int32_t top, limit;  // from the fake stack's start; limit -1: a thread's stack
    uint32_t where, left;  // objects left: the planted one, or none
  } cases[] = {
      {"whole range", 0, -1, 8, 1},
      {"top above the word", 100, -1, 8, 0},
      {"top past the bottom", 0x40000000, -1, 200, 0},
      {"top far below the workspace", -0x10000000, 100, 8, 0},
      {"top far below the workspace", -0x10000000, 100, 200, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CollectPlantedWith(c.where, c.top, c.limit), c.left) << c.what << " " << c.where;
    ZRT_COLLECT();
    ASSERT_EQ(ZRT_objects, 0u);
  }
}

// A fixed-size block of plain nodes is swept from its mark count (wholly
// dead: back unread; wholly live: marks cleared); an explicit, system or
// smaller part makes it swept part by part, and a later sweep that finds
// only plain nodes counts again. Counters and parts agree after each.
TEST_F(Collector, FixedBlocksSweptFromCountsOrPartByPart) {
  enum Odd { kNone, kExplicit, kSystem, kSmaller };
  struct Case { Odd odd; bool keepNodes; } cases[] = {
      {kNone, false}, {kNone, true}, {kExplicit, false}, {kExplicit, true},
      {kSystem, false}, {kSmaller, false}, {kSmaller, true}};
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << "odd " << c.odd << " keep " << c.keepNodes);
    std::vector<Expected> live;
    Node* list = nullptr;
    ZRT_ADDRESS odd = nullptr;
    for (uint32_t i = 0; i < 300; ++i) {  // nearly two blocks of class 3
      if (i == 150 && c.odd == kExplicit) ZRT_ALLOCATE(&odd, 16);
      if (i == 150 && c.odd == kSystem) ZRT_NEW(&nodeType, &odd, 16, 1);
      Node* n = New(i == 150 && c.odd == kSmaller ? 12 : 16);
      n->next = list;
      list = n;
      if (c.keepNodes) live.push_back({n});
    }
    roots[0] = c.keepNodes ? list : nullptr;
    list = nullptr;
    if (c.odd == kExplicit) live.push_back({odd, ZRT_OBJ_EXPLICIT});
    if (c.odd == kSystem) live.push_back({odd, ZRT_OBJ_SYSTEM});
    ZRT_COLLECT();
    EXPECT_EQ(VerifyLive(live), "");
    ZRT_COLLECT();  // the blocks read part by part may be counted now
    EXPECT_EQ(VerifyLive(live), "");
    roots[0] = nullptr;
    if (c.odd == kExplicit) ZRT_DEALLOCATE(&odd);
    if (c.odd == kSystem) ZRT_DISPOSE(&odd);
    ZRT_COLLECT();
    EXPECT_EQ(VerifyLive({}), "");
    EXPECT_EQ(ZRT_busymem, 0u);
  }
}

// In a pool of whole cache lines a large block of 4032 bytes that starts on
// a page is followed by a fixed-size block starting in the same page: the
// large object's mark is not one of that block's, whose only node is
// garbage.
TEST_F(Collector, LargeObjectsMarksAreNotCountedInAFixedBlock) {
  pool::tryPages = false;
  heaptest::FreshHeap(false, 0, 8 << 20);
  pool::tryPages = true;
  ASSERT_FALSE(pool::pages);
  ZRT_MODULEXE(&testModule);
  Node* large = nullptr;
  for (int i = 0; i < 64 && large == nullptr; ++i) {  // each block moves the next by -64 mod 4096
    Node* n = New(3985);                               // a part of 4000 bytes: a chunk of 4032
    if (Word(n) % 4096 == heap::kBlockHeaderBytes + 8) large = n;
  }
  ASSERT_NE(large, nullptr);
  roots[0] = large;
  Node* garbage = New(16);
  ASSERT_EQ(Word(heap::BlockOf(HeaderOf(garbage))) / 4096, Word(large) / 4096);
  garbage = nullptr;
  ZRT_COLLECT();
  EXPECT_EQ(VerifyLive({{large}}), "");
  roots[0] = nullptr;
}

TEST_F(Collector, SystemObjectsStayUntilDisposed) {
  ZRT_ADDRESS p;
  ZRT_NEW(&nodeType, &p, 200, 1);
  roots[0] = New();
  static_cast<Node*>(roots[0])->next = static_cast<Node*>(p);  // reached, then not
  ZRT_COLLECT();
  roots[0] = nullptr;
  ZRT_ADDRESS q = p;
  for (int i = 0; i < 3; ++i) ZRT_COLLECT();
  EXPECT_EQ(VerifyLive({{p, ZRT_OBJ_SYSTEM}}), "");
  ZRT_DISPOSE(&q);
  ZRT_COLLECT();
  EXPECT_EQ(ZRT_objects, 0u);
}

TEST_F(Collector, ExplicitMemoryIsNeitherFreedNorTraced) {
  ZRT_ADDRESS block;
  ZRT_ALLOCATE(&block, 40);
  *static_cast<void**>(block) = New();  // reachable only from explicit memory
  roots[0] = block;                     // a global naming explicit memory marks nothing
  ZRT_COLLECT();
  EXPECT_EQ(ZRT_objects, 1u) << "the traced object is gone, the explicit block stays";
  EXPECT_EQ(heap::Flags(HeaderOf(block)), uint32_t(ZRT_OBJ_EXPLICIT));
  roots[0] = nullptr;
  ZRT_DEALLOCATE(&block);
}

// A part freed explicitly in a full block comes back into use after the
// next collection, though that block held no garbage: a block of explicit
// parts, and one of reachable nodes with one explicit part.
TEST_F(Collector, PartsFreedInFullBlocksAreReusedAfterACollection) {
  for (bool nodes : {false, true}) {
    SCOPED_TRACE(nodes ? "nodes" : "explicit parts");
    std::vector<ZRT_ADDRESS> parts(xrMM_parts[3]);
    Node* list = nullptr;
    for (uint32_t i = 0; i < parts.size(); ++i) {
      if (!nodes || i == 7) {
        ZRT_ALLOCATE(&parts[i], 16);
        continue;
      }
      Node* n = New(16);
      n->next = list;
      list = n;
    }
    roots[0] = list;
    list = nullptr;
    Block* full = heap::BlockOf(HeaderOf(parts[7]));
    ASSERT_EQ(xrMM_b_blocks[3]->next, full);
    ZRT_ADDRESS freed = parts[7];
    ZRT_DEALLOCATE(&parts[7]);
    ZRT_COLLECT();
    ZRT_ADDRESS again;
    ZRT_ALLOCATE(&again, 16);
    EXPECT_EQ(again, freed);
    ZRT_DEALLOCATE(&again);
    for (auto& p : parts) ZRT_DEALLOCATE(&p);
    roots[0] = nullptr;
    ZRT_COLLECT();
    EXPECT_EQ(ZRT_busymem, 0u);
  }
}

// Finalizers ------------------------------------------------------------------

std::vector<uint32_t> finalized;
void Record(ZRT_ADDRESS obj) { finalized.push_back(static_cast<Node*>(obj)->id); }

TEST_F(Collector, FinalizerRunsOnceThenTheObjectGoes) {
  finalized.clear();
  Node* reached = New();
  Node* a = New(200);
  a->Set(1);
  a->next = reached;
  Node* b = New(16);
  b->Set(2);
  Node* c = New(16);
  c->Set(3);
  roots[0] = c;
  ZRT_DESTRUCTOR(a, Record);
  ZRT_DESTRUCTOR(b, Record);
  ZRT_DESTRUCTOR(c, Record);
  EXPECT_TRUE(heap::Flags(HeaderOf(a)) & ZRT_OBJ_FINALIZED);
  ZRT_COLLECT();
  EXPECT_EQ(finalized, (std::vector<uint32_t>{1, 2})) << "oldest registration first";
  EXPECT_EQ(ZRT_objects, 4u + 1) << "finalized objects, what they reach, c and its registration";
  EXPECT_EQ(a->next, reached);
  ZRT_COLLECT();
  EXPECT_EQ(finalized.size(), 2u) << "a finalizer runs once";
  EXPECT_EQ(ZRT_objects, 2u) << "c and its registration";
  roots[0] = nullptr;
}

// A finalizer may allocate and collect: the collection it starts is an
// ordinary one (the cycle that selected it is over), the objects of the
// finalizers not run yet stay alive through it, and those finalizers run
// one after the other, not nested in it.
std::vector<Node*> selected;
uint32_t depth;
bool automaticInFinalizers;
void Churn(ZRT_ADDRESS obj) {
  auto* n = static_cast<Node*>(obj);
  EXPECT_TRUE(n->Intact());
  EXPECT_EQ(++depth, 1u) << "finalizers nested";
  for (uint32_t i = n->id; i < selected.size(); ++i)
    EXPECT_TRUE(selected[i]->Intact()) << "a pending finalizer's object was freed";
  xrMM_GCAUTO = automaticInFinalizers;  // then more than the threshold: collections from allocations
  for (int i = 0; i < (automaticInFinalizers ? 20000 : 3000); ++i) New(i % 3 == 0 ? 200 : 16);
  ZRT_COLLECT();
  xrMM_GCAUTO = 0;
  finalized.push_back(n->id);
  --depth;
}

__attribute__((noinline)) void RegisterChurners() {
  for (uint32_t i = 1; i <= 4; ++i) {
    Node* n = New(16);
    n->Set(i);
    selected.push_back(n);
    ZRT_DESTRUCTOR(n, Churn);
  }
}

ZRT_PROC collectorHook;
uint32_t collections;
void CountingHook() {
  ++collections;
  collectorHook();
}

TEST_F(Collector, FinalizersMayCollect) {
  for (bool automatic : {false, true}) {
    heaptest::FreshHeap(false, 1 << 20, 8 << 20);
    ZRT_MODULEXE(&testModule);
    collectorHook = xrMM_COLLECTOR;
    xrMM_COLLECTOR = CountingHook;
    collections = 0;
    automaticInFinalizers = automatic;
    finalized.clear();
    selected.clear();
    depth = 0;
    RegisterChurners();
    ZRT_COLLECT();
    EXPECT_EQ(finalized, (std::vector<uint32_t>{1, 2, 3, 4})) << automatic;
    if (automatic) {
      EXPECT_GT(collections, 5u) << "collections started by allocations";
    }
    selected.clear();
    xrMM_COLLECTOR = collectorHook;
  }
}

uint32_t raisingRuns;
void Raise(ZRT_ADDRESS) {
  ++raisingRuns;
  ZRT_TRAP_F(ZRT_wholeDivException);
}

// An exception of a finalizer reaches the code that asked for the
// collection, with the heap mutex free for every thread; the finalizers not
// run yet run after the next collection.
TEST_F(Collector, FinalizerExceptionsReachTheCollectingCode) {
  finalized.clear();
  raisingRuns = 0;
  ZRT_DESTRUCTOR(New(), Raise);
  Node* second = New();
  second->Set(9);
  ZRT_DESTRUCTOR(second, Record);
  second = nullptr;
  EXPECT_EQ(Raised([] { ZRT_COLLECT(); }), uint32_t(ZRT_wholeDivException));
  EXPECT_EQ(raisingRuns, 1u);
  EXPECT_TRUE(finalized.empty());
  std::atomic<bool> allocated{false};
  std::thread([&] {
    ZRT_ADDRESS p;
    ZRT_ALLOCATE(&p, 40);  // would wait for ever, should the heap mutex be held
    allocated = p != nullptr;
    ZRT_DEALLOCATE(&p);
  }).join();
  EXPECT_TRUE(allocated);
  ZRT_COLLECT();
  EXPECT_EQ(finalized, (std::vector<uint32_t>{9}));
  EXPECT_EQ(raisingRuns, 1u) << "the raising finalizer's registration is spent";
}

TEST_F(Collector, DestructorMisuseIsAnAssertion) {
  ZRT_ADDRESS sys, explicitMemory;
  ZRT_NEW(&nodeType, &sys, 16, 1);
  ZRT_ALLOCATE(&explicitMemory, 16);
  Node* damaged = New();
  static ZRT_ADDRESS args[3];
  args[0] = sys;
  args[1] = explicitMemory;
  args[2] = damaged;
  EXPECT_EQ(Raised([] { ZRT_DESTRUCTOR(nullptr, Record); }), 102u);
  EXPECT_EQ(Raised([] { ZRT_DESTRUCTOR(args[2], nullptr); }), 103u);
  EXPECT_EQ(Raised([] { ZRT_DESTRUCTOR(args[0], Record); }), 104u);
  EXPECT_EQ(Raised([] { ZRT_DESTRUCTOR(args[1], Record); }), 104u);
  ZRT_TypeDesc bad = nodeType;
  bad.magic = 0;
  HeaderOf(damaged)->td = &bad;
  EXPECT_EQ(Raised([] { ZRT_DESTRUCTOR(args[2], Record); }), 105u);
  HeaderOf(damaged)->td = &nodeType;
  ZRT_DISPOSE(&sys);
  ZRT_DEALLOCATE(&explicitMemory);
}

constexpr uint32_t kPerBlock = 169;  // parts of 24 bytes: class 3

// The blocks a sweep empties stay committed for the allocations the
// allowance lets the program make before the next cycle (at least 32), so
// that they are not released and committed again; the rest go back.
TEST_F(Collector, EmptiedBlocksAreKeptForTheAllowance) {
  struct Case {
    int32_t threshold;
    uint32_t kept;
  } cases[] = {{4 << 20, 200}, {400 * 4096, 200}, {100 * 4096, 100}, {64 << 10, 32}, {0, 32}};
  constexpr int32_t kRoom = 4 << 20;
  for (const Case& c : cases) {
    heaptest::FreshHeap(false, kRoom, 8 << 20);
    ZRT_MODULEXE(&testModule);
    for (uint32_t i = 0; i < 200 * kPerBlock; ++i) New();  // 200 blocks of garbage
    pool::ReturnKept();
    ZRT_threshold = c.threshold;  // the allowance the cycle grants
    ZRT_COLLECT();
    EXPECT_EQ(ZRT_busymem, 0u);
    EXPECT_EQ(pool::KeptChunks(), c.kept) << c.threshold;
    ZRT_threshold = kRoom;
    heap::GrantAllowance();
    for (uint32_t i = 0; i < c.kept * kPerBlock; ++i) New();  // served from them
    EXPECT_EQ(pool::KeptChunks(), 0u) << c.threshold;
    ZRT_COLLECT();
  }
}

// Compaction --------------------------------------------------------------------

constexpr uint32_t kSparseBlocks = 12, kKeptPerBlock = 7;

// Fills blocks with nodes and keeps a few of each, linked in one ring and
// across it, reachable from the globals; one node is named by a stack word.
__attribute__((noinline)) void SparseBlocks() {
  std::vector<Node*> kept;
  for (uint32_t i = 0; i < kSparseBlocks * kPerBlock; ++i) {
    Node* n = New();
    if (i % kPerBlock < kKeptPerBlock) kept.push_back(n);
  }
  for (uint32_t i = 0; i < kept.size(); ++i) {
    kept[i]->Set(i);
    kept[i]->next = kept[(i + 1) % kept.size()];
    kept[i]->other = kept[(i * 7) % kept.size()];
  }
  for (uint32_t r = 0; r < kRoots; ++r) roots[r] = kept[r * 5 % kept.size()];
  fakeStack.Put(0, Word(kept[40]) + 8);
  planted = Word(kept[40]) ^ kHide;
}

// With automatic collection off the stacks are no roots, but a compacting
// cycle still reads them so as not to move what they name.
TEST_F(Collector, CompactionMovesObjectsIntoTheFullestBlocks) {
  for (uint8_t automatic : {1, 0}) {
    SCOPED_TRACE(automatic ? "automatic collection" : "no automatic collection");
    heaptest::FreshHeap(false, 0, 8 << 20);
    std::memset(roots, 0, sizeof roots);
    ZRT_MODULEXE(&testModule);
    fakeStack.Register();
    SparseBlocks();
    auto* pinned = reinterpret_cast<Node*>(uintptr_t(planted ^ kHide));
    xrMM_GCAUTO = automatic;
    ScrubStack();
    xrMM_DoDefrag = 1;
    ZRT_COLLECT();
    EXPECT_EQ(xrMM_DoDefrag, 0);
    uint32_t live = kSparseBlocks * kKeptPerBlock;
    ASSERT_EQ(ZRT_objects, live);
    std::vector<Expected> seen;  // the ring, from a root: every reference valid
    bool pinnedSeen = false;
    auto* n = static_cast<Node*>(roots[0]);
    for (uint32_t i = 0; i < live; ++i, n = n->next) {
      ASSERT_TRUE(n->Intact() && n->other->Intact()) << i;
      pinnedSeen |= n == pinned;
      seen.push_back({n});
    }
    EXPECT_EQ(n, roots[0]);
    EXPECT_EQ(VerifyLive(seen), "");
    EXPECT_TRUE(pinnedSeen) << "the stack-referenced node did not move";
    EXPECT_EQ(pinned->id, 40u);
    EXPECT_EQ(ZRT_busymem, 4096u) << "every node fits into the pinned block; the others went back";
    fakeStack.Unregister();
  }
}

// The collector's fixed stack: a demanding cycle (record fields nested far
// deeper than its stack could recurse, full batches of stack words,
// compaction) leaves room for the suspension handler, and traces through
// the whole nesting.
constexpr uint32_t kDepth = 1000;
ZRT_TypeDesc deep[kDepth];
uint32_t deepOffsets[kDepth][4];

__attribute__((no_sanitize_address)) void Paint(uint8_t* from, uint8_t* to) {
  for (uint8_t* p = from; p < to; ++p) *p = 0xC5;
}
__attribute__((no_sanitize_address)) uint8_t* LowestTouched(uint8_t* from, uint8_t* to) {
  while (from < to && *from == 0xC5) ++from;
  return from;
}

TEST_F(Collector, CollectorStackKeepsHeadroom) {
  // deep[k] holds deep[k + 1] as a record field at offset 4; the last a pointer.
  for (int k = kDepth - 1; k >= 0; --k) {
    uint32_t size = 4 * (kDepth - k) + 4;
    uint32_t* o = deepOffsets[k];
    if (k == kDepth - 1) {
      o[0] = 4;
      o[1] = ZRT_PL_END;
    } else {
      o[0] = ZRT_PL_RECORD;
      o[1] = Word(&deep[k + 1]);
      o[2] = 8;
      o[3] = ZRT_PL_END;
    }
    deep[k] = MakeType("Deep", size, o);
  }
  fakeStack.Register();
  for (uint32_t at = 0; at + 4 <= sizeof fakeStack.bytes; at += 4) {
    Node* n = New(at % 3 ? 16 : 200);
    roots[at / 4 % kRoots] = n;
    fakeStack.Put(at, Word(n) + 1);
  }
  ZRT_ADDRESS p;
  ZRT_NEW(&deep[0], &p, deep[0].size, 0);
  roots[63] = p;
  Node* innermost = New();
  innermost->Set(99);
  reinterpret_cast<uint32_t*>(p)[kDepth - 1] = Word(innermost);
  uint32_t size;
  uint8_t* space = const_cast<uint8_t*>(objheap::CollectorWorkspace(&size));
  auto* record = reinterpret_cast<ZRT_Coroutine*>(space);
  uint8_t* low = space + ZRT_COROUTINE_SIZE;
  uint8_t* top = reinterpret_cast<uint8_t*>(uintptr_t(record->stackTop));
  ASSERT_GT(top, low);
  Paint(low, top - 64);
  xrMM_GCAUTO = 1;
  xrMM_DoDefrag = 1;
  ZRT_COLLECT();
  EXPECT_EQ(reinterpret_cast<Node**>(p)[kDepth - 1], innermost) << "kept in place";
  EXPECT_TRUE(innermost->Intact()) << "reached through every level";
  EXPECT_EQ(heap::Flags(HeaderOf(innermost)), 0u);
  uint32_t headroom = uint32_t(LowestTouched(low, top) - low);
  EXPECT_GE(headroom, 1536u) << "bytes of the collector's stack never used";
  std::printf("collector stack: %u of %u bytes used\n", uint32_t(space + size - low) - headroom,
              uint32_t(space + size - low));
  std::memset(roots, 0, sizeof roots);
  fakeStack.Unregister();
}

// Failures inside a cycle ---------------------------------------------------------

TEST(CollectorAssertions, DamageEndsTheProgramWithItsCode) {
  struct Case { const char* what; const char* code; } cases[] = {
      {"object-type", "109"},        {"record-field-type", "113"}, {"record-array-type", "112"},
      {"global-record-type", "114"}, {"global-array-type", "116"}, {"finalized-system", "119"},
      {"variable-garbage", "140"},   {"fixed-survivor", "146"},    {"large-garbage", "148"},
      {"first-block", "121"},        {"later-block", "123"},       {"compacting-cycle-block", "123"},
  };
  for (auto c : cases) {
    auto r = qubtest::Run("prog_gc_damage", {c.what});
    EXPECT_EQ(r.exitCode, 9) << c.what << "\n" << r.out << r.err;
    std::string text = std::string("ASSERT(FALSE, ") + c.code + ")";
    EXPECT_NE((r.out + r.err).find(text), std::string::npos) << c.what << ": " << r.out << r.err;
    EXPECT_EQ(r.out.find("survived"), std::string::npos) << c.what;
  }
}

TEST(CollectorExit, FinalizersAtProgramEnd) {
  auto r = qubtest::Run("prog_gc_final");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(qubtest::Lines(r.out),
            (std::vector<std::string>{"collected: 1", "raises in finalizer 5", "raised in a collection",
                                      "end of program", "finalized 6", "raises in finalizer 3",
                                      "finalized 4", "finalized 2"}))
      << "pending ones first, then every registered one, most recent first\n" << r.err;
}

// Console breaks that land in the runner of due finalizers (between taking
// a finalizer and entering it, or between its return and its retirement)
// come out as trap 21 and leave the runner whole: finalizers still run
// after later collections (they had stopped for the rest of the run). Breaks
// that land in a registration leave the finalizer lists' lock free.
TEST(CollectorBreaks, FinalizersStillRunAfterAStormOfBreaks) {
  qubtest::ChildOptions o;
  o.timeoutSeconds = 30;
  auto r = qubtest::Run("prog_gc_finbreaks", {}, o);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(qubtest::Lines(r.out),
            (std::vector<std::string>{"breaks 3000, other traps 0, finalizers run, registration free"}))
      << r.err;
}

// A finalizer run by a collection that an allocation of the heap's only
// user started lets other threads take the heap; the allocation then
// releases the heap as it holds it now, and other threads can take it
// again. Objects of a fixed-size class, and of class 0.
TEST(CollectorExit, AllocationsReleaseTheHeapAfterFinalizersLetOtherThreadsIn) {
  qubtest::ChildOptions o;
  o.timeoutSeconds = 20;
  for (const char* size : {"16", "200"}) {
    auto r = qubtest::Run("prog_gc_bias", {size}, o);
    EXPECT_EQ(r.exitCode, 0) << size << "\n" << r.out << r.err;
    EXPECT_EQ(qubtest::Lines(r.out),
              (std::vector<std::string>{"finalized", "allocated", "allocated", "end of program"}))
        << size << "\n" << r.err;
  }
}

// With automatic collection off a global may be a new object's only root:
// ZRT_NEW names the object there before any collection can find it
// unreachable, on threads the collector stops and on one it does not,
// while other threads collect all the time. Objects of a fixed-size class,
// of class 0 (made outside the heap mutex), and open arrays (the global
// names the descriptor while the elements are made).
TEST(CollectorThreads, NewIntoAGlobalIsNeverCollectedUnderIt) {
  qubtest::ChildOptions o;
  o.timeoutSeconds = 30;
  for (const char* size : {"16", "200", "open"}) {
    auto r = qubtest::Run("prog_gc_new_global", {size, "1000"}, o);
    EXPECT_EQ(r.exitCode, 0) << size << "\n" << r.out << r.err;
    EXPECT_EQ(qubtest::Lines(r.out), (std::vector<std::string>{"lost 0", "end of program"}))
        << size << "\n" << r.err;
  }
}

// Threads the collector does not stop dispose of, deallocate and register
// finalizers for objects that a global still names, while other threads
// collect all the time: a cycle running alongside them holds those
// objects' type words for its mark queue, which is no damaged descriptor
// (assertions 100 and 105 before).
TEST(CollectorThreads, ObjectsGivenUpWhileACycleQueuesThem) {
  qubtest::ChildOptions o;
  o.timeoutSeconds = 30;
  auto r = qubtest::Run("prog_gc_new_global", {"give-up", "1500"}, o);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(qubtest::Lines(r.out), (std::vector<std::string>{"lost 0", "end of program"})) << r.err;
}

// Finalizers that register again at exit: the program still ends. The
// registrations made meanwhile get one further pass, which skips objects
// finalized at exit already; what that pass registers is not run.
TEST(CollectorExit, RegistrationsAtExitGetOneFurtherPass) {
  qubtest::ChildOptions o;
  o.timeoutSeconds = 20;
  auto r = qubtest::Run("prog_gc_final", {"again"}, o);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(qubtest::Lines(r.out), (std::vector<std::string>{"end of program", "again 2", "again 1",
                                                              "chained 10", "chained 20"}))
      << r.err;
}

}  // namespace
