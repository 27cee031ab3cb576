// xrO2MM: traced objects, the object heap and its garbage collector.
//
// Traced allocation. ZRT_NEW takes a part from the block heap (xrMM) and
// makes it a traced object: type word = its descriptor, zero-filled unless
// typed zrt_td_null, explicit flag cleared last, so that a collection started
// by another thread never sees the object half made. ZRT_NEW_OPEN makes an
// open array as two traced objects: its dynamic-array descriptor, typed with
// the "$DYNARR" descriptor of its dimension count, and the elements, typed
// with the element's descriptor. ZRT_DISPOSE only clears the system flag.
//
// The object heap is made on the first module registration: the module-list
// and destructor mutexes, the "$DYNARR" descriptors, the collector coroutine
// (an 11072-byte static workspace) and the collector hook xrMM_COLLECTOR,
// which switches to that coroutine. Each switch runs one cycle:
//   stop every other GC-aware thread (ZRT_PrepareToGC);
//   Collect: mark from module globals (their pointer lists), from pending
//     finalizations, and, with automatic collection on, conservatively from
//     every suspended coroutine's stack and registers; process the mark
//     queue; select unreachable objects with finalizers and mark from them;
//     sweep every ring;
//   after a failed growth (xrMM_DoDefrag): move the parts of classes 1..11
//     into their fullest blocks and Collect again, which redirects every
//     reference to a moved object and frees the emptied blocks;
//   grant the allowance, resume the threads, switch back.
// The mark queue costs no memory: a marked object's type word links it to
// the next pending object of its type, and the type descriptors' queue
// fields chain the types with pending objects. Marking recurses only into
// nested record fields, never along chains of objects, so the collector's
// fixed stack suffices.
//
// Finalizers never run inside a cycle: they would run with the world
// stopped (a lock held by a stopped thread would hang them), on the
// collector's small stack, and a collection they caused would switch back
// into the half-finished cycle. The cycle moves the selected registrations
// to the pending list (whose objects stay roots); the hook, back in the
// coroutine that asked for the collection and with the heap mutex released,
// runs them after the world runs again, oldest registration first. A
// finalizer may allocate and collect: that is an ordinary collection, and
// the finalizers it makes due are run by the loop already running on the
// thread, one after the other, never nested. An exception of a finalizer goes
// on to the code that asked for the collection. A request for a collection
// from inside a cycle does nothing.
//
// Conservative scan: every block of every ring goes into an index sorted by
// address (batches of 256 sorted as they are gathered, then merged into one
// list through the blocks' sort links), with a directory of equal address
// slices over it;
// every byte position of every stack range and register area is read as a
// word, words outside the blocks' address range are dropped, and the rest,
// 256 at a time, are sorted and resolved by one forward walk over the index
// (the directory lets the walk skip ahead), so the cost grows with the stack
// size plus the number of blocks.
//
// Callers: compiled code (ZRT_NEW, ZRT_NEW_OPEN, ZRT_DISPOSE, ZRT_DESTRUCTOR),
// module registration (objheap::EnsureInitialised), the heap (the hook, from
// xrMM_allocate and ZRT_COLLECT, with the heap mutex held), the executable's
// finalizer chain (the exit-time runner).
#include <algorithm>
#include <cstring>

#include "exceptions/handler.h"
#include "kernel/body.h"
#include "memory/heap.h"
#include "memory/objheap.h"
#include "platform/threads.h"
#include "qub230m/COROUTINES.h"
#include "qub230m/concurrency.h"
#include "qub230m/frames.h"

using heap::Block;
using heap::Header;

namespace {

constexpr uint32_t kWorkspaceBytes = 11072;
constexpr uint32_t kBatch = 256;

// A registered finalizer (explicit memory).
struct DestructorNode {
  ZRT_Finalizer proc;
  ZRT_ADDRESS obj;
  DestructorNode* next;
};
static_assert(sizeof(DestructorNode) == 12);

// Destructor lists, under the destructor mutex; every change is also made
// with suspension held, so a stopped thread never leaves one half linked.
//   destructors: registered, most recent first;
//   pending:     selected by a collection, finalizer not begun, oldest first;
//   atExit:      taken off by the exit-time runner, finalizer not begun;
//   running:     finalizer running now.
// A node is on exactly one list until its finalizer has returned. The
// objects of pending, atExit and running nodes are roots of every
// collection.
DestructorNode* destructors;
DestructorNode* pending;
DestructorNode* atExit;
DestructorNode* running;
uint32_t destructorMutex;
bool destructorMutexMade;

uint32_t moduleListMutex;
ZRT_TypeDesc* dynarrTypes[objheap::kMaxDimensions + 1];  // index n: n dimensions
uint32_t dynarrOffsets[] = {4, ZRT_PL_END};

alignas(16) uint8_t workspace[kWorkspaceBytes];  // the collector's record and stack
ZRT_Coroutine* collectorVar;  // the collector between cycles, its caller during one
ZRT_Coroutine* collector;
bool exitRunnerRegistered;

// A cycle that could not go on: the code to raise in the caller.
struct Failure {
  uint32_t code;  // 0: none
  bool trap;      // a trap number, else an assertion code
};
Failure failure;
bool worldStopped;

uint8_t oncexrO2MM;

constexpr uint32_t kKeep = ZRT_OBJ_SYSTEM | ZRT_OBJ_EXPLICIT | ZRT_OBJ_MARKED;
constexpr uint32_t kPinning = ZRT_OBJ_SYSTEM | ZRT_OBJ_EXPLICIT | ZRT_OBJ_STACKREF |
                              ZRT_OBJ_FINALIZED;  // 63H
constexpr uint32_t kImmovable = ZRT_OBJ_SYSTEM | ZRT_OBJ_EXPLICIT | ZRT_OBJ_MARKED |
                                ZRT_OBJ_MOVED | ZRT_OBJ_STACKREF;  // 37H
constexpr uint32_t kOffsetBits = 0x7FFu << ZRT_OBJ_OFFSET_SHIFT;

Header* HeaderOf(ZRT_ADDRESS p) { return static_cast<Header*>(p) - 1; }
bool GoodType(const ZRT_TypeDesc* td) { return td != nullptr && td->magic == ZRT_TD_MAGIC; }
uintptr_t Address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

void ClearFlags(Header* h, uint32_t flags) { __atomic_fetch_and(&h->info, ~flags, __ATOMIC_RELAXED); }
void SetFlags(Header* h, uint32_t flags) { __atomic_fetch_or(&h->info, flags, __ATOMIC_RELAXED); }

void NoCollection() {}

// Failures inside a cycle --------------------------------------------------

bool Guarded(ZRT_PROC proc) { return !exc::Protect(proc, nullptr); }

// Ends a cycle that cannot go on: the world runs again, the collector is
// switched off for good (its stack keeps the half-finished cycle, which
// must never be resumed) and the hook raises `code` in the coroutine that
// asked for the collection.
[[noreturn]] void Fail(uint32_t code, bool trap = false) {
  if (worldStopped) {
    worldStopped = false;
    Guarded(ZRT_FreeAfterGC);
  }
  failure = Failure{code, trap};
  for (;;) COROUTINES_TRANSFER(&collectorVar, collectorVar);
}

void CheckType(const ZRT_TypeDesc* td, uint32_t code) {
  if (td->magic != ZRT_TD_MAGIC) Fail(code);
}

void CheckBlock(const Block* b, uint32_t code) {
  if (b->magic != ZRT_BLOCK_MAGIC) Fail(code);
}

// Words at any address: pointer fields of packed records may be unaligned.
struct __attribute__((packed, may_alias)) Unaligned {
  uint32_t v;
};
__attribute__((no_sanitize_address)) uint32_t Load(uintptr_t at) {
  return reinterpret_cast<const Unaligned*>(at)->v;
}
void Store(uintptr_t at, uint32_t v) { reinterpret_cast<Unaligned*>(at)->v = v; }

// Mark queue -----------------------------------------------------------------
// Invariant during marking: td->pendingFirst != 0 exactly for the types on
// the queue from queueFirst to queueLast (linked by queueNext); their
// pending objects are linked through their type words, NIL-terminated at
// td->pendingLast. Outside a collection every queue field is 0.

ZRT_TypeDesc* queueFirst;
ZRT_TypeDesc* queueLast;

void Enqueue(Header* h, ZRT_TypeDesc* td) {
  if (td->pendingFirst == 0) {
    td->pendingFirst = uint32_t(Address(h));
    if (queueLast != nullptr) queueLast->queueNext = uint32_t(Address(td)); else queueFirst = td;
    queueLast = td;
    td->queueNext = 0;
  } else {
    reinterpret_cast<Header*>(td->pendingLast)->word = uint32_t(Address(h));
  }
  td->pendingLast = uint32_t(Address(h));
  h->word = 0;
}

// Marks the object whose address is in the variable at `ref`; a reference
// to a moved object is redirected to its new place first.
void Mark(uintptr_t ref) {
  uint32_t p = Load(ref);
  if (p == 0) return;
  auto* h = reinterpret_cast<Header*>(uintptr_t(p) - sizeof(Header));
  if (h->info & ZRT_OBJ_MOVED) {
    h = reinterpret_cast<Header*>(uintptr_t(h->word));
    Store(ref, uint32_t(Address(h + 1)));
  }
  uint32_t info = h->info;
  if (info & (ZRT_OBJ_EXPLICIT | ZRT_OBJ_MARKED)) return;
  h->info = info | ZRT_OBJ_MARKED;
  ZRT_TypeDesc* td = h->td;
  CheckType(td, 109);
  if (td != zrt_td_null) Enqueue(h, td);
}

// Pointer lists. Globals lists hold absolute positions (bias 0); offsets
// lists hold record offsets + 4. Nested records recurse, with their own
// type's offsets list.
struct ListCodes {
  uint32_t bias, record, recordArray;  // assertion codes for damaged types
};
constexpr ListCodes kGlobalsList{0, 114, 116};
constexpr ListCodes kOffsetsList{4, 113, 112};

void ScanList(uintptr_t base, const uint32_t* w, const ListCodes& codes);

void ScanRecords(uintptr_t base, const ZRT_TypeDesc* td, uint32_t first, uint32_t last) {
  uint32_t step = td->size != 0 ? td->size : 1;
  for (uint64_t at = first; at <= last; at += step) ScanList(base + uintptr_t(at), td->offsets, kOffsetsList);
}

void ScanList(uintptr_t base, const uint32_t* w, const ListCodes& codes) {
  base -= codes.bias;
  while (*w != ZRT_PL_END) {
    if (*w == ZRT_PL_RECORD) {
      auto* td = reinterpret_cast<const ZRT_TypeDesc*>(uintptr_t(w[1]));
      CheckType(td, codes.record);
      ScanList(base + w[2], td->offsets, kOffsetsList);
      w += 3;
    } else if (*w == ZRT_PL_ARRAY && w[2] == ZRT_PL_RECORD) {
      auto* td = reinterpret_cast<const ZRT_TypeDesc*>(uintptr_t(w[3]));
      CheckType(td, codes.recordArray);
      ScanRecords(base, td, w[4], w[1]);
      w += 5;
    } else if (*w == ZRT_PL_ARRAY) {
      for (uint64_t at = w[2]; at <= w[1]; at += 4) Mark(base + uintptr_t(at));
      w += 3;
    } else {
      Mark(base + *w);
      ++w;
    }
  }
}

// An object holds size DIV td.size values of td (at least one): an open
// array is scanned element by element with its element's descriptor.
void ScanObject(Header* h, const ZRT_TypeDesc* td) {
  CheckType(td, 138);
  uint32_t size = h->info & ZRT_OBJ_LARGE
                      ? reinterpret_cast<Block*>(Address(h) - heap::kBlockHeaderBytes)->free
                      : heap::RequestedSize(h);
  uint32_t count = td->size != 0 ? size / td->size : 1;
  if (count == 0) count = 1;
  uintptr_t data = Address(h + 1);
  for (uint32_t i = 0; i < count; ++i) ScanList(data + i * td->size, td->offsets, kOffsetsList);
}

// Objects marked while a type's list is scanned join the same list and are
// scanned in the same loop; types queued meanwhile are reached through
// queueNext.
void ProcessQueue() {
  for (ZRT_TypeDesc* td = queueFirst; td != nullptr;) {
    queueFirst = td;
    for (auto* h = reinterpret_cast<Header*>(td->pendingFirst); h != nullptr;) {
      ScanObject(h, td);
      auto* next = reinterpret_cast<Header*>(uintptr_t(h->word));
      h->td = td;
      h = next;
    }
    auto* next = reinterpret_cast<ZRT_TypeDesc*>(td->queueNext);
    td->pendingFirst = td->pendingLast = td->queueNext = 0;
    td = next;
  }
  queueFirst = queueLast = nullptr;
}

void MarkGlobals() {
  for (ZRT_ModuleDesc* md = ZRT_MODULES; md != nullptr; md = md->next)
    if (md->globals != nullptr) ScanList(0, md->globals, kGlobalsList);
}

void MarkFinalizing() {
  for (DestructorNode* list : {pending, atExit, running})
    for (DestructorNode* n = list; n != nullptr; n = n->next) Mark(Address(&n->obj));
}

// Moves every registration whose object was not reached to the pending
// list, oldest registration first, and marks from its object, so the object
// and what it reaches survive until its finalizer has run. Returns whether
// any was selected.
bool SelectFinalizable() {
  DestructorNode* selected = nullptr;  // pushed, so the oldest comes out on top
  for (DestructorNode *n = destructors, *prev = nullptr, *next; n != nullptr; n = next) {
    next = n->next;
    uint32_t info = HeaderOf(n->obj)->info;
    if (info & (ZRT_OBJ_SYSTEM | ZRT_OBJ_EXPLICIT)) Fail(119);
    if (info & ZRT_OBJ_MARKED) {
      prev = n;
      continue;
    }
    if (prev != nullptr) prev->next = next; else destructors = next;
    n->next = selected;
    selected = n;
    Mark(Address(&n->obj));
  }
  if (selected == nullptr) return false;
  DestructorNode** tail = &pending;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = selected;
  return true;
}

// Block index and stack scan --------------------------------------------------

// Static memory of the collector (its stack is small): block addresses
// being sorted; the index's directory during a stack scan, which also holds
// the buckets of the free-ring reordering during compaction.
constexpr uint32_t kGroup = 64 * kBatch;
constexpr uint32_t kScratch = 16384;
uintptr_t gathered[kGroup];
Block* scratch[kScratch];

struct Index {
  Block* first;     // blocks by ascending address, linked through sortLink
  uintptr_t low;    // lowest block address
  uintptr_t high;   // last byte of the highest block
  uint32_t shift;   // directory slice k covers [low + k << shift, low + (k + 1) << shift)
  uint32_t slices;
};
Index index;

uintptr_t BlockEnd(const Block* b) { return Address(b) + heap::kBlockHeaderBytes + b->size; }

// End of a block's parts: a fixed-size block's last few bytes hold none.
uintptr_t PartsEnd(const Block* b) {
  if (b->cls == 0 || b->cls == heap::kLargeClass) return BlockEnd(b);
  return Address(b) + heap::kBlockHeaderBytes + 8 * b->cls * xrMM_parts[b->cls];
}

// Heap sort: no recursion, no memory.
void SortWords(uintptr_t* a, uint32_t n) {
  auto sift = [a](uint32_t i, uint32_t size) {
    for (uint32_t c; (c = 2 * i + 1) < size; i = c) {
      if (c + 1 < size && a[c] < a[c + 1]) ++c;
      if (a[i] >= a[c]) return;
      uintptr_t t = a[i];
      a[i] = a[c];
      a[c] = t;
    }
  };
  for (uint32_t i = n / 2; i-- > 0;) sift(i, n);
  for (uint32_t k = n; k-- > 1;) {
    uintptr_t t = a[0];
    a[0] = a[k];
    a[k] = t;
    sift(0, k);
  }
}

// Appends x to the list [first, last] linked through sortLink.
void Append(Block*& first, Block*& last, Block* x) {
  if (last != nullptr) last->sortLink = x; else first = x;
  last = x;
}

Block* MergeRuns(Block* a, Block* b) {
  Block *first = nullptr, *last = nullptr;
  while (a != nullptr && b != nullptr) {
    Block*& from = a < b ? a : b;
    Block* x = from;
    from = x->sortLink;
    Append(first, last, x);
  }
  if (a != nullptr || b != nullptr) Append(first, last, a != nullptr ? a : b);
  return first;
}

// Lists of whole groups, merged like a binary counter.
struct Runs {
  Block* bin[32];
  void Add(Block* run) {
    uint32_t i = 0;
    for (; bin[i] != nullptr; ++i) {
      run = MergeRuns(bin[i], run);
      bin[i] = nullptr;
    }
    bin[i] = run;
  }
  Block* All() {
    Block* all = nullptr;
    for (Block* r : bin) all = r == nullptr ? all : all == nullptr ? r : MergeRuns(r, all);
    return all;
  }
};

// Links gathered[0, n), sorted batch by batch, into one ascending list:
// a merge of the batches through a heap of their heads, so that every block
// is linked once.
Block* MergeBatches(uint32_t n) {
  constexpr uint32_t kMost = kGroup / kBatch;
  uint32_t head[kMost], end[kMost], heap[kMost], k = 0;
  for (uint32_t at = 0; at < n; at += kBatch, ++k) {
    head[k] = at;
    end[k] = at + kBatch < n ? at + kBatch : n;
    heap[k] = k;
  }
  auto key = [&](uint32_t i) { return gathered[head[heap[i]]]; };
  auto sift = [&](uint32_t i, uint32_t size) {
    for (uint32_t c; (c = 2 * i + 1) < size; i = c) {
      if (c + 1 < size && key(c + 1) < key(c)) ++c;
      if (key(i) <= key(c)) return;
      uint32_t t = heap[i];
      heap[i] = heap[c];
      heap[c] = t;
    }
  };
  for (uint32_t i = k / 2; i-- > 0;) sift(i, k);
  Block *first = nullptr, *last = nullptr;
  while (k > 0) {
    uint32_t batch = heap[0];
    Append(first, last, reinterpret_cast<Block*>(gathered[head[batch]++]));
    if (head[batch] == end[batch]) heap[0] = heap[--k];
    sift(0, k);
  }
  last->sortLink = nullptr;
  return first;
}

// Gathers every block of every ring, kGroup at a time; each batch of 256 is
// sorted as it fills.
void BuildIndex() {
  Runs runs{};
  uint32_t n = 0;
  index = Index{nullptr, UINTPTR_MAX, 0, 0, 0};
  auto endBatch = [&n] { SortWords(gathered + (n - 1) / kBatch * kBatch, (n - 1) % kBatch + 1); };
  for (uint32_t c = 0; c < heap::kClasses; ++c) {
    for (Block* ring : {xrMM_f_blocks[c], xrMM_b_blocks[c]}) {
      for (Block* b = ring->next; b != ring; b = b->next) {
        if (Address(b) < index.low) index.low = Address(b);
        if (BlockEnd(b) - 1 > index.high) index.high = BlockEnd(b) - 1;
        gathered[n++] = Address(b);
        if (n % kBatch == 0) endBatch();
        if (n == kGroup) {
          runs.Add(MergeBatches(n));
          n = 0;
        }
      }
    }
  }
  if (n > 0) {
    if (n % kBatch != 0) endBatch();
    runs.Add(MergeBatches(n));
  }
  index.first = runs.All();
}

// scratch[k] := the first block of the index that ends above slice k's
// start: where a walk looking for an address in slice k may begin.
void BuildDirectory() {
  uintptr_t span = index.high - index.low;
  index.shift = 0;
  while ((span >> index.shift) >= kScratch) ++index.shift;
  index.slices = uint32_t(span >> index.shift) + 1;
  uint32_t k = 0;
  for (Block* b = index.first; b != nullptr && k < index.slices; b = b->sortLink)
    while (k < index.slices && index.low + (uintptr_t(k) << index.shift) < BlockEnd(b)) scratch[k++] = b;
  while (k < index.slices) scratch[k++] = nullptr;
}

// Where the resolving walk stands: its block, and in a class 0 block the
// part it reached and the first free part at or above it.
struct Walk {
  Block* block;
  Header* part;
  Header* nextFree;
};

void EnterBlock(Walk& w, Block* b, uint32_t code) {
  CheckBlock(b, code);
  w = Walk{b, reinterpret_cast<Header*>(heap::Payload(b)), b->freeList};
}

// The used part of w.block whose data holds x, or NIL (a free part, a
// part's header, a block header).
Header* PartHolding(Walk& w, uintptr_t x) {
  Block* b = w.block;
  if (x < Address(b) + heap::kBlockHeaderBytes + sizeof(Header)) return nullptr;
  Header* h;
  if (b->cls == heap::kLargeClass) {
    h = reinterpret_cast<Header*>(heap::Payload(b));
  } else if (b->cls != 0) {
    uint32_t size = 8 * b->cls;
    uintptr_t payload = Address(heap::Payload(b));
    h = reinterpret_cast<Header*>(payload + (x - payload) / size * size);
    if (heap::RecordedFree(b, h)) return nullptr;
  } else {
    while (Address(w.part) + heap::PartSize(w.part) <= x) {
      if (w.part == w.nextFree) w.nextFree = w.nextFree->nextFree;
      w.part = reinterpret_cast<Header*>(Address(w.part) + heap::PartSize(w.part));
    }
    h = w.part;
    if (h == w.nextFree) return nullptr;
  }
  return x < Address(h + 1) ? nullptr : h;
}

void Refer(Header* h) {
  h->info |= ZRT_OBJ_STACKREF;
  uint32_t data = uint32_t(Address(h + 1));
  Mark(Address(&data));
}

// pre: every value lies in [index.low, index.high].
void Resolve(uintptr_t* values, uint32_t n) {
  SortWords(values, n);
  Walk w;
  EnterBlock(w, index.first, 121);
  for (uint32_t i = 0; i < n; ++i) {
    uintptr_t x = values[i];
    if (i > 0 && x == values[i - 1]) continue;
    Block* skip = scratch[(x - index.low) >> index.shift];
    if (skip > w.block) EnterBlock(w, skip, 123);
    while (x >= PartsEnd(w.block)) {
      if (w.block->sortLink == nullptr) return;
      EnterBlock(w, w.block->sortLink, 123);
    }
    if (Header* h = PartHolding(w, x)) Refer(h);
  }
}

struct Candidates {
  uint32_t n;
  uintptr_t value[kBatch];
};

// Reads a word at every byte position of [from, to): stacks hold words at
// any alignment, and bytes the sanitizer has poisoned (redzones of live
// frames) are read like any other.
__attribute__((no_sanitize_address)) void ScanRange(uintptr_t from, uintptr_t to, Candidates& c) {
  uintptr_t low = index.low, span = index.high - index.low;
  for (uintptr_t p = from; p < to && to - p >= 4; ++p) {
    uintptr_t x = Load(p);
    if (x - low > span) continue;
    c.value[c.n++] = x;
    if (c.n == kBatch) {
      Resolve(c.value, c.n);
      c.n = 0;
    }
  }
}

// Every coroutine but the collector itself: its stack between stack top
// (bottom when NIL) and stack bottom, and its saved registers.
// pre: the index is built and holds a block.
void ScanStacks() {
  Candidates c;
  c.n = 0;
  for (ZRT_Coroutine* co = collector->next; co != collector; co = co->next) {
    uint32_t top = co->stackTop != 0 ? co->stackTop : co->stackBottom;
    uint32_t low = top < co->stackBottom ? top : co->stackBottom;
    uint32_t high = top < co->stackBottom ? co->stackBottom : top;
    ScanRange(low, high, c);
    uint32_t length = co->registerLength <= sizeof co->registerArea ? co->registerLength : 0;
    if (length > 4) ScanRange(Address(co->registerArea), Address(co->registerArea) + length, c);
  }
  if (c.n > 0) Resolve(c.value, c.n);
}

// Sweep -----------------------------------------------------------------------

void CountOff(uint32_t requested) {
  ZRT_usedmem -= requested;
  --ZRT_objects;
}

// A class 0 block: garbage parts become free parts, linked in address
// order, and free neighbours are merged.
void MergeFreeParts(Block* b) {
  for (Header* f = b->freeList; f != nullptr; f = f->nextFree) {
    for (Header* n = f->nextFree; n != nullptr && Address(f) + heap::PartSize(f) == Address(n);
         n = f->nextFree) {
      f->info = heap::FreeInfo(heap::PartSize(f) + heap::PartSize(n));
      f->nextFree = n->nextFree;
    }
  }
}

void SweepVariable(Block* b) {
  uintptr_t at = Address(heap::Payload(b)), end = at + heap::kPayload;
  Header *nextFree = b->freeList, *prevFree = nullptr;
  bool freed = false;
  while (at < end) {
    auto* h = reinterpret_cast<Header*>(at);
    uint32_t size = heap::PartSize(h);
    at += size;
    if (h == nextFree) {
      prevFree = h;
      nextFree = h->nextFree;
      continue;
    }
    CheckType(h->td, 140);
    if (h->info & kKeep) {
      h->info &= ~uint32_t(ZRT_OBJ_MARKED | ZRT_OBJ_STACKREF);
      continue;
    }
    CountOff(heap::RequestedSize(h));
    b->free += size;
    if (b->free == b->size) return heap::ReturnBlock(b);
    h->info = heap::FreeInfo(size);
    h->nextFree = nextFree;
    if (prevFree != nullptr) prevFree->nextFree = h; else b->freeList = h;
    prevFree = h;
    freed = true;
  }
  if (!freed) return;
  MergeFreeParts(b);
  heap::VariableChanged(b);
}

// A fixed-size block, in two passes over its parts (the second finds them
// in the cache): the first counts the garbage off and checks the survivors'
// types; a block left wholly free goes back to the pool without a write to
// its parts, otherwise the second clears the survivors' flags and links the
// garbage into the free list.
void SweepFixed(Block* b, bool busyRing, bool firstOfCompacting) {
  uint32_t size = 8 * b->cls, parts = xrMM_parts[b->cls];
  uintptr_t payload = Address(heap::Payload(b));
  uint32_t garbage = 0, requested = 0;
  Header* nextFree = b->freeList;
  for (uintptr_t at = payload, end = payload + parts * size; at < end; at += size) {
    auto* h = reinterpret_cast<Header*>(at);
    if (h == nextFree) {
      nextFree = h->nextFree;
    } else if (h->info & kKeep) {
      CheckType(h->td, 146);
    } else {
      ++garbage;
      requested += heap::RequestedSize(h);
    }
  }
  ZRT_usedmem -= requested;
  ZRT_objects -= garbage;
  b->free += garbage * size;
  if (b->free == b->size) return heap::ReturnBlock(b);
  b->pinned = 0;
  nextFree = b->freeList;
  for (uintptr_t at = payload, end = payload + parts * size; at < end; at += size) {
    auto* h = reinterpret_cast<Header*>(at);
    uint32_t info = h->info;
    if (h == nextFree) {
      nextFree = h->nextFree;
    } else if (!(info & kKeep)) {
      h->info = heap::FreeInfo(size);
      heap::LinkFree(b, h);
    } else if (!firstOfCompacting) {
      h->info = info & ~uint32_t(ZRT_OBJ_MARKED | ZRT_OBJ_STACKREF);
    } else {
      h->info = info & ~uint32_t(ZRT_OBJ_MARKED);
      if (info & kPinning) b->pinned = 1;
    }
  }
  if (busyRing && garbage > 0) xrMM_MakeFree(b);
}

void SweepLarge(Block* b) {
  auto* h = reinterpret_cast<Header*>(heap::Payload(b));
  CheckType(h->td, 148);
  if (h->info & kKeep) {
    h->info &= ~uint32_t(ZRT_OBJ_MARKED | ZRT_OBJ_STACKREF);
    return;
  }
  CountOff(b->free);
  heap::ReturnBlock(b);
}

// Free rings first: only the busy rings' sweep moves blocks to a free ring.
void Sweep(bool firstOfCompacting) {
  for (bool busy : {false, true}) {
    for (uint32_t c = 0; c < heap::kClasses; ++c) {
      Block* ring = busy ? xrMM_b_blocks[c] : xrMM_f_blocks[c];
      for (Block *b = ring->next, *next; b != ring; b = next) {
        next = b->next;
        if (c == 0) SweepVariable(b);
        else if (c == heap::kLargeClass) SweepLarge(b);
        else SweepFixed(b, busy, firstOfCompacting);
      }
    }
  }
}

// Compaction ------------------------------------------------------------------

// Pinned blocks first, then the others by ascending free bytes (fullest
// first); each block goes before the ones already placed with as many free
// bytes, as if inserted one by one in ring order.
void ReorderFreeRing(uint32_t c) {
  Block* ring = xrMM_f_blocks[c];
  uint32_t unit = 8 * c, keys = heap::kPayload / unit + 1;
  Block** bucket = scratch;
  Block* pinned = nullptr;
  for (uint32_t k = 0; k < keys; ++k) bucket[k] = nullptr;
  for (Block *b = ring->next, *next; b != ring; b = next) {
    next = b->next;
    Block*& head = b->pinned ? pinned : bucket[b->free / unit];
    b->sortLink = head;
    head = b;
  }
  ring->next = ring->prev = ring;
  auto append = [ring](Block* b) {
    b->prev = ring->prev;
    b->next = ring;
    ring->prev->next = b;
    ring->prev = b;
  };
  for (Block* b = pinned; b != nullptr; b = b->sortLink) append(b);
  for (uint32_t k = 0; k < keys; ++k)
    for (Block* b = bucket[k]; b != nullptr; b = b->sortLink) append(b);
}

// Moves every used part of src into dst's free parts, taking the next block
// of the ring whenever dst fills up. Returns false when the ring's blocks
// before src are all full (compaction of the class is over).
bool MoveParts(Block* src, Block*& dst, Block* ring) {
  uint32_t size = 8 * src->cls, parts = xrMM_parts[src->cls];
  uintptr_t at = Address(heap::Payload(src));
  Header* nextFree = src->freeList;
  for (uint32_t i = 0; i < parts; ++i, at += size) {
    auto* h = reinterpret_cast<Header*>(at);
    if (h == nextFree) {
      nextFree = h->nextFree;
      continue;
    }
    if (h->info & kImmovable) Fail(155);
    CheckType(h->td, 152);
    Header* q = heap::TakeFirstFree(dst);
    dst->free -= size;
    std::memcpy(q, h, size);
    q->info = (h->info & ~kOffsetBits) | heap::Distance(dst, q) / 8 << ZRT_OBJ_OFFSET_SHIFT;
    ZRT_usedmem += heap::RequestedSize(h);  // the old copy is counted off by the next sweep
    ++ZRT_objects;
    h->info |= ZRT_OBJ_MOVED;
    h->word = uint32_t(Address(q));
    if (dst->freeList != nullptr) continue;
    xrMM_MakeBusy(dst);
    dst = ring->next;
    if (dst == src) return false;
    CheckBlock(dst, 154);
  }
  return true;
}

void Compact(uint32_t c) {
  ReorderFreeRing(c);
  Block* ring = xrMM_f_blocks[c];
  Block *dst = ring->next, *src = ring->prev;
  while (src != dst) {
    if (src->pinned) return;  // and so are the blocks before it
    CheckBlock(dst, 150);
    CheckBlock(src, 151);
    if (!MoveParts(src, dst, ring)) return;
    src = src->prev;
  }
}

// The cycle ---------------------------------------------------------------------

void Collect(bool compacting) {
  queueFirst = queueLast = nullptr;
  MarkGlobals();
  MarkFinalizing();
  if (xrMM_GCAUTO) {
    BuildIndex();
    if (index.first != nullptr) {
      BuildDirectory();
      ScanStacks();
    }
  }
  ProcessQueue();
  if (SelectFinalizable()) ProcessQueue();
  Sweep(compacting);
}

// The collector coroutine's body. Runs with the heap mutex held by the
// thread that called the hook.
[[noreturn]] void Cycle() {
  for (;;) {
    if (!Guarded(ZRT_PrepareToGC)) Fail(ZRT_TRAP_INTERNAL, true);
    worldStopped = true;
    bool compacting = xrMM_DoDefrag;
    xrMM_DoDefrag = 0;
    Collect(compacting);
    if (compacting) {
      for (uint32_t c = 1; c < heap::kLargeClass; ++c) Compact(c);
      Collect(false);
    }
    heap::GrantAllowance();
    worldStopped = false;
    if (!Guarded(ZRT_FreeAfterGC)) Fail(ZRT_TRAP_INTERNAL, true);
    COROUTINES_TRANSFER(&collectorVar, collectorVar);
  }
}

// Finalizers ----------------------------------------------------------------------

void LockDestructors() {
  if (!__atomic_load_n(&destructorMutexMade, __ATOMIC_ACQUIRE)) {
    heap::Lock();
    if (!destructorMutexMade) {
      ZRT_NewMutex(&destructorMutex);
      __atomic_store_n(&destructorMutexMade, true, __ATOMIC_RELEASE);
    }
    heap::Unlock();
  }
  ZRT_LockMutex(destructorMutex);
  os2::HoldSuspension();
}

void UnlockDestructors() {
  ZRT_FreeMutex(destructorMutex);
  os2::ReleaseSuspension();
}

// Takes the first node of *list and puts it on the running list.
DestructorNode* Take(DestructorNode** list) {
  LockDestructors();
  DestructorNode* n = *list;
  if (n != nullptr) {
    *list = n->next;
    n->next = running;
    running = n;
  }
  UnlockDestructors();
  return n;
}

// The node's finalizer has returned: the node is done with.
void Retire(DestructorNode* n) {
  LockDestructors();
  DestructorNode** at = &running;
  while (*at != n) at = &(*at)->next;
  *at = n->next;
  UnlockDestructors();
  ZRT_ADDRESS p = n;
  ZRT_DEALLOCATE(&p);
}

// The finalizer running on this thread, innermost first: a finalizer may
// cause a collection, whose hook then leaves the pending ones to the runner
// already draining the list on this thread (no nesting of finalizers).
struct FinalizerRun {
  DestructorNode* node;
  FinalizerRun* outer;
};
thread_local FinalizerRun* currentRun;

void CallCurrent() { currentRun->node->proc(currentRun->node->obj); }

void EndRun() {
  FinalizerRun* r = currentRun;
  currentRun = r->outer;
  Retire(r->node);
}

bool EndRunAndPassOn() {
  EndRun();
  return true;
}

// Runs the node's finalizer once and retires the node. An exception of the
// finalizer is passed on (after the node is retired) or dropped.
void RunFinalizer(DestructorNode* n, bool passOn) {
  FinalizerRun r{n, currentRun};
  currentRun = &r;
  exc::Protect(CallCurrent, passOn ? EndRunAndPassOn : nullptr);
  EndRun();
}

// After a cycle, in the coroutine that asked for it, without the heap
// mutex. An exception of a finalizer goes on to that coroutine's handlers;
// the finalizers still pending then run after the next collection or at
// program end.
void RunPending() {
  uint32_t levels = heap::UnlockAll();
  while (DestructorNode* n = Take(&pending)) RunFinalizer(n, true);
  heap::Relock(levels);
}

// Objects whose finalizers the exit-time runner has run: their addresses,
// sorted once the first pass is over (OS memory; none when refused, and
// then nothing is skipped).
struct ExitSet {
  uintptr_t* objects;
  uint32_t n;
  bool Contains(ZRT_ADDRESS obj) const {
    return n > 0 && std::binary_search(objects, objects + n, Address(obj));
  }
};

// Moves the pending nodes (oldest first) and then the registered ones (most
// recent first) onto the exit list in one piece; returns their number.
uint32_t TakeAllForExit() {
  LockDestructors();
  DestructorNode** tail = &atExit;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = pending;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = destructors;
  pending = destructors = nullptr;
  uint32_t n = 0;
  for (DestructorNode* d = atExit; d != nullptr; d = d->next) ++n;
  UnlockDestructors();
  return n;
}

// Runs the exit list's finalizers in order, exceptions dropped; with
// `record`, notes each object, else skips the objects noted.
void RunExitList(ExitSet& set, bool record) {
  while (DestructorNode* n = Take(&atExit)) {
    if (record && set.objects != nullptr) set.objects[set.n++] = Address(n->obj);
    if (!record && set.Contains(n->obj)) Retire(n);
    else RunFinalizer(n, false);
  }
}

// Exit-time runner: the pending finalizers, then every registered one,
// whether or not its object is still reachable. What those finalizers
// register or make due meanwhile gets one further pass, which skips the
// objects finalized already; whatever that pass registers is not run, so
// a finalizer that registers again cannot keep the program from ending.
void RunAtExit() {
  uint32_t n = TakeAllForExit();
  ExitSet set{n > 0 ? static_cast<uintptr_t*>(ZRT_gmalloc(n * sizeof(uintptr_t))) : nullptr, 0};
  RunExitList(set, true);
  SortWords(set.objects, set.n);
  TakeAllForExit();
  RunExitList(set, false);
  if (set.objects != nullptr) ZRT_gfree(set.objects);
}

// The collector hook. pre: the calling thread holds the heap mutex.
void CollectorHook() {
  ZRT_Coroutine* me = ZRT_GetCurrent();
  if (me == nullptr || me == collector) return;  // no thread record, or from inside a cycle
  COROUTINES_TRANSFER(&collectorVar, collectorVar);
  if (failure.code != 0) {
    xrMM_COLLECTOR = NoCollection;
    if (!failure.trap) heap::Raise(failure.code);
    heap::UnlockAll();
    ZRT_TRAP_F(failure.code);
  }
  if (pending != nullptr && currentRun == nullptr) RunPending();
}

// The collector coroutine and the exit-time runner exist once per process;
// a heap made anew (test builds) uses them again.
void MakeCollector() {
  if (collector == nullptr) {
    COROUTINES_NEWCOROUTINE(Cycle, workspace, kWorkspaceBytes, &collectorVar, 0);
    collector = collectorVar;
  }
  if (!exitRunnerRegistered) {
    exitRunnerRegistered = true;
    ZRT_FINALEXE(RunAtExit);
  }
}

void MakeDynarrTypes() {
  if (dynarrTypes[1] != nullptr) return;
  for (uint32_t n = 1; n <= objheap::kMaxDimensions; ++n)
    xrMM_ini_type_desc(&dynarrTypes[n], "$DYNARR", 8, 8 * n, dynarrOffsets);
}

}  // namespace

namespace objheap {

uint32_t emptyWord;

void EnsureInitialised() {
  if (xrMM_O2MM_init) return;
  if (!destructorMutexMade) ZRT_NewMutex(&destructorMutex);
  destructorMutexMade = true;
  ZRT_NewMutex(&moduleListMutex);
  MakeDynarrTypes();
  MakeCollector();
  xrMM_COLLECTOR = CollectorHook;
  xrMM_O2MM_init = 1;
  emptyWord = 0;
}

void LockModuleList() { ZRT_LockMutex(moduleListMutex); }
void UnlockModuleList() { ZRT_FreeMutex(moduleListMutex); }

ZRT_TypeDesc* DynarrType(uint32_t n) {
  MakeDynarrTypes();
  return dynarrTypes[n];
}

bool IsDynarrType(const ZRT_TypeDesc* td) {
  for (uint32_t n = 1; n <= kMaxDimensions; ++n)
    if (td == dynarrTypes[n] && td != nullptr) return true;
  return false;
}

const uint8_t* CollectorWorkspace(uint32_t* size) {
  *size = kWorkspaceBytes;
  return workspace;
}

}  // namespace objheap

extern "C" {

void ZRT_NEW(ZRT_TypeDesc* td, ZRT_ADDRESS* p, uint32_t size, ZRT_BOOLEAN sys) {
  if (size == 0) {
    *p = nullptr;
    return;
  }
  Header* h = heap::Allocate(size);
  if (h == nullptr) ZRT_TRAP_F(ZRT_TRAP_HEAP);
  if (td != zrt_td_null) std::memset(h + 1, 0, size);
  h->td = td;
  h->info |= sys ? ZRT_OBJ_SYSTEM : 0;
  __atomic_store_n(&h->info, h->info & ~uint32_t(ZRT_OBJ_EXPLICIT), __ATOMIC_RELEASE);
  *p = h + 1;
}

// More than 8 dimensions (or none) cannot be described: trap 1, before
// anything is allocated.
ZRT_ADDRESS ZRT_NEW_OPEN(ZRT_TypeDesc* td, ZRT_ADDRESS* p, uint32_t elementSize,
                         const uint32_t* lens, uint32_t n, ZRT_BOOLEAN sys) {
  *p = nullptr;
  if (n == 0 || n > objheap::kMaxDimensions) ZRT_TRAP_F(ZRT_rangeException);
  ZRT_ADDRESS desc;
  ZRT_NEW(objheap::DynarrType(n), &desc, 8 * n, sys);
  uint32_t size = elementSize;
  ZRT_InitDesc(desc, &size, lens, n);
  ZRT_NEW(td, static_cast<ZRT_ADDRESS*>(desc), size, sys);
  *p = desc;
  return desc;
}

void ZRT_DISPOSE(ZRT_ADDRESS* p) {
  if (*p == nullptr) return;
  Header* h = HeaderOf(*p);
  if (!GoodType(h->td)) ZRT_ASSERT_F(100);
  ClearFlags(h, ZRT_OBJ_SYSTEM);
  ZRT_ADDRESS elements = objheap::IsDynarrType(h->td) ? *static_cast<ZRT_ADDRESS*>(*p) : nullptr;
  if (elements != nullptr) {
    Header* e = HeaderOf(elements);
    if (!GoodType(e->td)) ZRT_ASSERT_F(101);
    ClearFlags(e, ZRT_OBJ_SYSTEM);
  }
  *p = nullptr;
}

// The node is linked with suspension held: a collection never finds the
// list half changed, whichever thread it stopped.
void ZRT_DESTRUCTOR(ZRT_ADDRESS obj, ZRT_Finalizer proc) {
  if (obj == nullptr) ZRT_ASSERT_F(102);
  if (proc == nullptr) ZRT_ASSERT_F(103);
  Header* h = HeaderOf(obj);
  if (h->info & (ZRT_OBJ_SYSTEM | ZRT_OBJ_EXPLICIT)) ZRT_ASSERT_F(104);
  if (!GoodType(h->td)) ZRT_ASSERT_F(105);
  ZRT_ADDRESS memory;
  ZRT_ALLOCATE(&memory, sizeof(DestructorNode));
  if (memory == nullptr) ZRT_TRAP_F(ZRT_TRAP_HEAP);
  SetFlags(h, ZRT_OBJ_FINALIZED);
  auto* n = static_cast<DestructorNode*>(memory);
  n->proc = proc;
  n->obj = obj;
  LockDestructors();
  n->next = destructors;
  destructors = n;
  UnlockDestructors();
}

void xrO2MM_BEGIN(void) {
  if (!kernel::EnterBody(oncexrO2MM)) return;
  COROUTINES_BEGIN();
  TERMINATION_BEGIN();
  xrMM_BEGIN();
}

}  // extern "C"
