// Four registered threads build linked structures of mixed sizes, keep some
// in globals and some only on their stacks, drop and rebuild them, while
// collections (some compacting) start from every thread and from
// allocations. After every round each thread walks all its structures and
// checks every node's identity and payload.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "concurrency/fixtures.h"
#include "memory/gc_fixture.h"

namespace {

using namespace gctest;

constexpr uint32_t kThreads = 4, kSlots = kRoots / kThreads, kLocals = 8, kRounds = 150;
constexpr uint32_t kSizes[] = {16, 24, 40, 88, 120, 400, 3000, 5000};

// One type per size: its pointers (next, other) are in the first 8 bytes and
// the rest is payload, scanned as one value.
ZRT_TypeDesc types[std::size(kSizes)];

uint8_t PayloadByte(uint32_t id, uint32_t i) { return uint8_t(id * 31 + i); }

bool Intact(const Node* n, uint32_t size) {
  if (!n->Intact()) return false;
  auto* bytes = reinterpret_cast<const uint8_t*>(n) + sizeof(Node);
  for (uint32_t i = 0; i + sizeof(Node) < size; ++i)
    if (bytes[i] != PayloadByte(n->id, i)) return false;
  return true;
}

struct ThreadState {
  uint32_t index;
  std::mt19937 rng;
  uint32_t nextId;
  std::atomic<uint32_t> rounds{0};
  std::atomic<uint32_t> faults{0};
  std::atomic<bool> finished{false};
  uint32_t collections = 0;  // cycles run on this thread
  uint32_t moved = 0;        // list heads that a compacting cycle asked for here moved
  uint32_t Pick(uint32_t n) { return rng() % n; }
};

// Counts each cycle for the thread that runs it (the hook is called with
// the heap mutex held).
thread_local ThreadState* current;
ZRT_PROC collectorHook;
void CountingHook() {
  if (current != nullptr) ++current->collections;
  collectorHook();
}

// A list of n nodes of random sizes; each node's `other` names a node
// further down the list (or itself), so the structure has cycles. The size
// of a node is kept in its id's low bits. Every node is found from the head
// (a compaction may move all but the ones the stack names).
Node* Build(ThreadState& s, uint32_t n) {
  Node* head = nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t k = s.Pick(std::size(kSizes));
    auto* node = static_cast<Node*>(New(kSizes[k], &types[k]));
    node->Set((s.index << 28) | (s.nextId++ << 3) | k);
    auto* bytes = reinterpret_cast<uint8_t*>(node) + sizeof(Node);
    for (uint32_t j = 0; j + sizeof(Node) < kSizes[k]; ++j) bytes[j] = PayloadByte(node->id, j);
    node->next = head;
    node->other = node;
    for (uint32_t d = s.Pick(i + 1); d > 0; --d) node->other = node->other->next;
    head = node;
  }
  return head;
}

// Counts the faults in a list: a damaged node, or a link to a node of
// another thread.
uint32_t Check(const ThreadState& s, const Node* n) {
  uint32_t faults = 0;
  for (; n != nullptr; n = n->next) {
    if (!Intact(n, kSizes[n->id & 7]) || n->id >> 28 != s.index) return faults + 1;
    if (n->other == nullptr || !n->other->Intact()) ++faults;
  }
  return faults;
}

void Round(ThreadState& s, Node* volatile* locals) {
  void** slots = &roots[s.index * kSlots];
  for (uint32_t i = 0; i < 6; ++i) {
    uint32_t which = s.Pick(kSlots + kLocals);
    Node* list = s.Pick(4) == 0 ? nullptr : Build(s, 1 + s.Pick(30));
    if (which < kSlots) slots[which] = list; else locals[which - kSlots] = list;
  }
  uint32_t action = s.Pick(10);
  if (action == 0) {
    ZRT_COLLECT();
  } else if (action == 1) {
    uint32_t before[kSlots];  // hidden from the stack scan, which would pin them
    for (uint32_t i = 0; i < kSlots; ++i) before[i] = Word(slots[i]) ^ 0x5A5A5A5Au;
    heap::Lock();  // ZRT_COLLECT, asking for compaction
    xrMM_DoDefrag = 1;
    xrMM_COLLECTOR();
    heap::Unlock();
    for (uint32_t i = 0; i < kSlots; ++i) s.moved += (before[i] ^ 0x5A5A5A5Au) != Word(slots[i]);
  }
  uint32_t faults = 0;
  for (uint32_t i = 0; i < kSlots; ++i) faults += Check(s, static_cast<Node*>(slots[i]));
  for (uint32_t i = 0; i < kLocals; ++i) faults += Check(s, locals[i]);
  s.faults += faults;
}

void Work(qubtest::Worker* w) {
  auto& s = *static_cast<ThreadState*>(w->context);
  if (s.finished) return;
  Node* volatile locals[kLocals] = {};
  current = &s;
  for (uint32_t r = 0; r < kRounds; ++r) {
    Round(s, locals);
    ++s.rounds;
  }
  for (auto& l : locals) l = nullptr;
  s.finished = true;
}

TEST_F(Collector, ThreadsBuildAndDropStructuresWhileCollectionsRun) {
  for (uint32_t k = 0; k < std::size(kSizes); ++k) types[k] = MakeType("Item", kSizes[k], nodeOffsets);
  heaptest::FreshHeap(true, 1 << 20, 16 << 20);  // collections from allocations, stacks scanned
  ZRT_MODULEXE(&testModule);
  collectorHook = xrMM_COLLECTOR;
  xrMM_COLLECTOR = CountingHook;
  std::vector<std::unique_ptr<ThreadState>> states;
  std::vector<std::unique_ptr<qubtest::Worker>> workers;
  for (uint32_t t = 0; t < kThreads; ++t) {
    states.push_back(std::make_unique<ThreadState>());
    states[t]->index = t;
    states[t]->rng.seed(t * 7919 + 1);
    states[t]->nextId = 1;
    workers.push_back(std::make_unique<qubtest::Worker>());
    workers[t]->context = states[t].get();
    workers[t]->work = Work;
  }
  for (auto& w : workers) ASSERT_TRUE(w->Start());
  for (auto& s : states)
    EXPECT_TRUE(qubtest::Eventually([&] { return s->finished.load(); }, 120000)) << s->index;
  for (auto& w : workers) EXPECT_TRUE(w->Finish());
  xrMM_COLLECTOR = collectorHook;
  uint32_t moved = 0;
  for (auto& s : states) {
    EXPECT_EQ(s->rounds, kRounds);
    EXPECT_EQ(s->faults, 0u) << "thread " << s->index << ": lost or damaged nodes";
    EXPECT_GT(s->collections, 0u) << "thread " << s->index << " ran no cycle";
    moved += s->moved;
  }
  EXPECT_GT(moved, 0u) << "no compacting cycle moved a list that a global names";
  // What the globals still reach is intact, and the heap holds exactly that.
  xrMM_GCAUTO = 0;
  ZRT_COLLECT();
  std::vector<Expected> live;
  for (uint32_t i = 0; i < kRoots; ++i) {
    EXPECT_EQ(Check(*states[i / kSlots], static_cast<Node*>(roots[i])), 0u);
    for (auto* n = static_cast<Node*>(roots[i]); n != nullptr; n = n->next) live.push_back({n});
  }
  EXPECT_EQ(VerifyLive(live), "");
}

}  // namespace
