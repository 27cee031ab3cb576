// A cycle that meets damage (a type descriptor, a block header, an object
// header, a wild pointer) ends cleanly: the failure is raised in the code
// that asked for the collection, and the heap is whole again. Every type
// word names its object's type, every queue field is 0, no part is marked,
// stack-referenced or moved, compaction's copies are gone, finalizers
// selected are kept, rings and counters agree; once the damage is repaired
// the next collection works, on this thread and on another.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "concurrency/fixtures.h"
#include "memory/gc_fixture.h"

namespace {

using namespace gctest;

// What a collection raised in its caller.
struct Outcome {
  bool raised = false;
  bool trap = false;  // from the run-time source, else an assertion
  uint32_t number = 0;
};

Outcome outcome;

Outcome CollectCatching() {
  outcome = Outcome{};
  exc::Protect(ZRT_COLLECT, [] {
    ZRT_Source* s = exc::CurrentSource();
    outcome = Outcome{true, s == ZRT_rtsSource, s->number};
    return false;
  });
  return outcome;
}

ZRT_TypeDesc otherType = MakeType("Other", 16, nodeOffsets);  // a second type on the queue
ZRT_TypeDesc badType = MakeType("Bad", 16, nodeOffsets);      // its magic is spoilt below
uint32_t badFieldOffsets[] = {ZRT_PL_RECORD, Word(&badType), 4, ZRT_PL_END};
uint32_t badArrayOffsets[] = {ZRT_PL_ARRAY, 20, ZRT_PL_RECORD, Word(&badType), 4, ZRT_PL_END};
ZRT_TypeDesc withBadField = MakeType("Field", 16, badFieldOffsets);
ZRT_TypeDesc withBadArray = MakeType("Array", 32, badArrayOffsets);
uint32_t globalRecord[8];
uint32_t badRecordGlobals[] = {ZRT_PL_RECORD, Self(badType), Word(&globalRecord[0]), ZRT_PL_END};
uint32_t badArrayGlobals[] = {ZRT_PL_ARRAY, Word(&globalRecord[4]), ZRT_PL_RECORD, Self(badType),
                              Word(&globalRecord[0]), ZRT_PL_END};
ZRT_ModuleDesc recordModule{nullptr, nullptr, "GcBadRecord", badRecordGlobals, nullptr, nullptr, nullptr};
ZRT_ModuleDesc arrayModule{nullptr, nullptr, "GcBadArray", badArrayGlobals, nullptr, nullptr, nullptr};

// A type that holds itself as a record field (a damaged descriptor): its
// nesting has no end.
uint32_t selfOffsets[] = {ZRT_PL_RECORD, 0, 4, ZRT_PL_END};
ZRT_TypeDesc selfType = MakeType("Self", 16, selfOffsets);

ZRT_TypeDesc* const kTypes[] = {&nodeType, &otherType, &badType, &withBadField, &withBadArray, &selfType};

std::string QueueFields() {
  for (ZRT_TypeDesc* td : kTypes)
    if (td->queueNext | td->pendingFirst | td->pendingLast) return std::string(td->name) + " is queued";
  return "";
}

// The scene a case builds: every object it made (all live after the
// failure), the ones still reachable once repaired, and what to put back.
struct Scene {
  std::vector<Expected> all, kept;
  std::function<void()> repair;
  std::vector<uint32_t> finalizedIds;  // finalizers the repaired heap must run
};
Scene scene;

Node* Keep(Node* n, uint32_t flags = 0) {
  scene.all.push_back({n, flags});
  scene.kept.push_back({n, flags});
  return n;
}
Node* Drop(Node* n) {
  scene.all.push_back({n});
  return n;
}

// n nodes of alternating types linked into one list from roots[slot], with
// `other` naming a node further on: a failure finds both types queued.
Node* List(uint32_t slot, uint32_t n) {
  Node* head = nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    Node* x = Keep(New(16, i % 2 ? &otherType : &nodeType));
    x->Set(slot * 1000 + i);
    x->next = head;
    x->other = head != nullptr ? head->next : nullptr;
    head = x;
  }
  roots[slot] = head;
  return head;
}

void Spoil(ZRT_TypeDesc* td) {
  td->magic = 0;
  scene.repair = [td] { td->magic = ZRT_TD_MAGIC; };
}

// The object's type word becomes the damaged descriptor until repaired.
void Retype(Node* n) {
  badType.magic = 0;
  Header* h = HeaderOf(n);
  ZRT_TypeDesc* td = h->td;
  h->td = &badType;
  scene.repair = [h, td] {
    h->td = td;
    badType.magic = ZRT_TD_MAGIC;
  };
}

// A module whose globals name the damaged descriptor, registered until
// repaired.
void DamagedGlobals(ZRT_ModuleDesc* md) {
  List(0, 20);
  ZRT_MODULEXE(md);
  badType.magic = 0;
  scene.repair = [] {
    badType.magic = ZRT_TD_MAGIC;
    ZRT_MODULES = ZRT_MODULES->next;
  };
}

void SpoilBlock(Block* b) {
  b->magic = 0;
  scene.repair = [b] { b->magic = ZRT_BLOCK_MAGIC; };
}

Block* LowestBlock() {
  Block* lowest = nullptr;
  for (uint32_t c = 0; c < heap::kClasses; ++c)
    for (Block* ring : {xrMM_f_blocks[c], xrMM_b_blocks[c]})
      for (Block* b = ring->next; b != ring; b = b->next)
        if (lowest == nullptr || b < lowest) lowest = b;
  return lowest;
}

// Three blocks of class 3 keeping 168, 100 and 5 nodes, all on one ring of
// `next` links from roots[0]: compaction moves the 5 into the first (one
// fits) and the second, so that the target changes once.
constexpr uint32_t kPerBlock = 169;
Block* compactBlocks[3];
Node* compactNodes[3][kPerBlock];

__attribute__((noinline)) void ThreeBlocks() {
  constexpr uint32_t keep[3] = {168, 100, 5};
  std::vector<Node*> ring;
  for (uint32_t b = 0; b < 3; ++b) {
    for (uint32_t i = 0; i < kPerBlock; ++i) {
      Node* n = New();
      compactNodes[b][i] = n;
      if (i < keep[b]) ring.push_back(n);
    }
    compactBlocks[b] = heap::BlockOf(HeaderOf(compactNodes[b][0]));
  }
  for (uint32_t i = 0; i < ring.size(); ++i) {
    ring[i]->Set(i);
    ring[i]->next = ring[(i + 1) % ring.size()];
    ring[i]->other = ring[(i * 7) % ring.size()];
    Keep(ring[i]);
  }
  roots[0] = ring[0];
  ZRT_COLLECT();  // the dropped nodes go; every block is on the free ring
  xrMM_DoDefrag = 1;
}

// Damage made while the cycle runs, as the cycle enters stage `at` for the
// `nth` time.
uint32_t hookStage, hookCount;
std::function<void()> hookDamage;
void StageHook(uint32_t stage) {
  if (stage == hookStage && hookCount-- == 1) hookDamage();
}
void WhenEntering(uint32_t stage, uint32_t nth, std::function<void()> damage) {
  hookStage = stage;
  hookCount = nth;
  hookDamage = std::move(damage);
  objheap::stageEntered = StageHook;
}

void RecordId(ZRT_ADDRESS obj) { scene.finalizedIds.push_back(static_cast<Node*>(obj)->id); }

// What else a case leaves to check: finalizers its repaired heap runs, or
// old parts that compaction left beside their copies.
enum Check { kPlain, kFinalizers, kCopies };

struct Case {
  const char* what;
  uint32_t code;
  bool trap;
  void (*build)();
  Check check = kPlain;
};

const Case kCases[] = {
    // Marking: the queue holds objects of both types when the damage is met.
    {"object type", 109, false, [] {
       List(0, 20);
       Node* n = List(1, 20);
       for (int i = 0; i < 15; ++i) n = n->next;
       Retype(n);
     }},
    {"record field type", 113, false, [] {
       List(0, 20)->next->other = Keep(New(16, &withBadField));
       Spoil(&badType);
     }},
    {"record array type", 112, false, [] {
       List(0, 20)->next->other = Keep(New(32, &withBadArray));
       Spoil(&badType);
     }},
    {"record nested without end", 15, false, [] {
       selfOffsets[1] = Word(&selfType);
       List(0, 20)->next->other = Keep(New(16, &selfType));
       scene.repair = [] { selfOffsets[1] = Word(&nodeType); };  // a Node field at 0
     }},
    {"global record type", 114, false, [] { DamagedGlobals(&recordModule); }},
    {"global record array type", 116, false, [] { DamagedGlobals(&arrayModule); }},
    // A forwarding type word outside a compaction: the variable naming the
    // object is left as it was.
    {"wild forwarding word", ZRT_invalidLocation, true, [] {
       Header* h = HeaderOf(List(0, 20)->next->next);
       ZRT_TypeDesc* td = h->td;
       h->word = 0x10;
       h->info |= ZRT_OBJ_MOVED;
       scene.repair = [h, td] {
         h->td = td;
         h->info &= ~uint32_t(ZRT_OBJ_MOVED);
       };
     }},
    // Selection: registrations older and younger than the damaged one; none
    // is lost, and all three finalizers run once the heap is repaired.
    {"finalized system object", 119, false, [] {
       List(0, 20);
       Node* d = Drop(New());
       d->Set(1);
       ZRT_DESTRUCTOR(d, RecordId);
       for (uint32_t id : {2u, 3u}) {
         Node* x = Drop(New());
         x->Set(id);
         ZRT_DESTRUCTOR(x, RecordId);
       }
       HeaderOf(d)->info |= ZRT_OBJ_SYSTEM;
       scene.repair = [d] { HeaderOf(d)->info &= ~uint32_t(ZRT_OBJ_SYSTEM); };
     }, kFinalizers},
    // Sweeping: live parts on both sides of the damaged one.
    {"class 0 part type", 140, false, [] {
       Node* a = Keep(New(200));
       Node* g = Drop(New(200));
       Node* b = Keep(New(200));
       roots[0] = a;
       a->next = b;
       Retype(g);
     }},
    {"fixed-size survivor type", 146, false, [] {
       List(0, 20);
       ZRT_ADDRESS p;
       ZRT_NEW(&nodeType, &p, 16, 1);
       Keep(static_cast<Node*>(p), ZRT_OBJ_SYSTEM);
       Retype(static_cast<Node*>(p));
     }},
    {"large object type", 148, false, [] {
       roots[0] = Keep(New(5000));
       Retype(Drop(New(5000)));
     }},
    {"full block with garbage", 103, false, [] {
       Node* head = nullptr;
       for (uint32_t i = 0; i < kPerBlock; ++i) {
         Node* n = New();
         if (i % 2 == 0) {
           Drop(n);
           continue;
         }
         Keep(n)->next = head;
         head = n;
       }
       roots[0] = head;
       SpoilBlock(heap::BlockOf(HeaderOf(head)));
     }},
    // The stack scan: a word names an object of a block whose magic is bad.
    {"lowest block", 121, false, [] {
       xrMM_GCAUTO = 1;
       fakeStack.Register();
       Node* a = List(0, 5);
       roots[1] = Keep(New(200));
       fakeStack.Put(16, Word(a) + 4);
       SpoilBlock(LowestBlock());
     }},
    {"higher block", 123, false, [] {
       xrMM_GCAUTO = 1;
       fakeStack.Register();
       Node* a = List(0, 5);
       Node* b = Keep(New(200));
       roots[1] = b;
       Node* high = heap::BlockOf(HeaderOf(a)) > heap::BlockOf(HeaderOf(b)) ? a : b;
       fakeStack.Put(16, Word(a) + 4);
       fakeStack.Put(40, Word(b) + 4);
       SpoilBlock(heap::BlockOf(HeaderOf(high)));
     }},
    // Compaction: before any move, after one, half way through a block, in
    // the marking that follows it (no reference has changed yet: the copies
    // go), and in the sweep after that (every reference names a copy: the
    // old parts not yet swept stay as unreachable objects).
    {"compaction target", 150, false, [] {
       ThreeBlocks();
       WhenEntering(2, 1, [] { SpoilBlock(compactBlocks[0]); });
     }},
    {"compaction source", 151, false, [] {
       ThreeBlocks();
       WhenEntering(2, 1, [] { SpoilBlock(compactBlocks[2]); });
     }},
    {"next compaction target", 154, false, [] {
       ThreeBlocks();
       WhenEntering(2, 1, [] { SpoilBlock(compactBlocks[1]); });
     }},
    {"type of a part to move", 152, false, [] {
       ThreeBlocks();
       WhenEntering(2, 1, [] { Retype(compactNodes[2][3]); });
     }},
    {"part that may not move", 155, false, [] {
       ThreeBlocks();
       WhenEntering(2, 1, [] {
         Header* h = HeaderOf(compactNodes[2][3]);
         h->info |= ZRT_OBJ_SYSTEM;
         scene.repair = [h] { h->info &= ~uint32_t(ZRT_OBJ_SYSTEM); };
       });
     }},
    {"marking after compaction", 109, false, [] {
       ThreeBlocks();
       WhenEntering(0, 2, [] { Retype(compactNodes[0][150]); });
     }},
    {"sweep after compaction", 146, false, [] {
       ThreeBlocks();
       WhenEntering(1, 2, [] { Retype(compactNodes[1][3]); });
     }, kCopies},
};

// Parts of the blocks that the case did not make: copies made by a
// compaction whose cycle failed after every reference was turned to them.
std::vector<Expected> Copies() {
  std::vector<Expected> copies;
  for (Block* b : {compactBlocks[0], compactBlocks[1]})
    for (uint32_t i = 0; i < kPerBlock; ++i) {
      auto* h = reinterpret_cast<Header*>(heap::Payload(b) + 24 * i);
      if (heap::RecordedFree(b, h)) continue;
      bool made = false;
      for (const Expected& e : scene.all) made |= e.object == h + 1;
      if (!made) copies.push_back({h + 1});
    }
  return copies;
}

// A registered thread allocates and collects: the heap mutex is free, and
// the collector works for it.
void AllocateElsewhere() {
  static std::atomic<bool> done;
  done = false;
  qubtest::Worker w;
  w.work = [](qubtest::Worker* self) {
    if (done) return;
    roots[kRoots - 1] = New();
    ZRT_COLLECT();
    done = true;
    self->progress = 1;
  };
  ASSERT_TRUE(w.Start());
  EXPECT_TRUE(qubtest::Eventually([] { return done.load(); }, 20000));
  EXPECT_TRUE(w.Finish());
  EXPECT_NE(roots[kRoots - 1], nullptr);
  roots[kRoots - 1] = nullptr;
}

TEST_F(Collector, DamageFailsTheCycleAndLeavesTheHeapWhole) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    heaptest::FreshHeap(false, 0, 8 << 20);
    std::memset(roots, 0, sizeof roots);
    ZRT_MODULEXE(&testModule);
    scene = Scene{};
    c.build();
    ScrubStack();  // a compaction leaves in place what a stack word names
    Outcome o = CollectCatching();
    objheap::stageEntered = nullptr;
    fakeStack.Unregister();
    xrMM_GCAUTO = 0;
    EXPECT_TRUE(o.raised);
    EXPECT_EQ(o.number, c.code);
    EXPECT_EQ(o.trap, c.trap);
    EXPECT_EQ(QueueFields(), "");
    scene.repair();
    std::vector<Expected> live = scene.all;
    if (c.check == kCopies) {
      std::vector<Expected> copies = Copies();
      EXPECT_EQ(copies.size(), 5u) << "each moved node's old part beside its copy";
      live.insert(live.end(), copies.begin(), copies.end());
    }
    if (c.check != kFinalizers) {  // whose registrations are objects too
      EXPECT_EQ(VerifyLive(live), "");
    }
    // Repaired, the heap collects again, here and on another thread.
    EXPECT_FALSE(CollectCatching().raised);
    if (c.check == kFinalizers) {
      EXPECT_EQ(scene.finalizedIds, (std::vector<uint32_t>{1, 2, 3})) << "oldest registration first";
      ZRT_COLLECT();
    }
    if (c.check == kCopies) {  // every reference names a copy
      scene.kept.clear();
      Node* n = static_cast<Node*>(roots[0]);
      for (uint32_t i = 0; i < 273; ++i, n = n->next) {
        ASSERT_TRUE(n->Intact() && n->id == i) << i;
        ASSERT_NE(heap::BlockOf(HeaderOf(n)), compactBlocks[2]) << i;
        scene.kept.push_back({n});
      }
      EXPECT_EQ(n, roots[0]);
    }
    EXPECT_EQ(VerifyLive(scene.kept), "");
    AllocateElsewhere();
    for (Expected& e : scene.kept) {
      ZRT_ADDRESS p = const_cast<void*>(e.object);
      if (e.flags & ZRT_OBJ_SYSTEM) ZRT_DISPOSE(&p);
    }
    std::memset(roots, 0, sizeof roots);
    ZRT_COLLECT();
    EXPECT_EQ(ZRT_objects, 0u);
  }
}

}  // namespace
