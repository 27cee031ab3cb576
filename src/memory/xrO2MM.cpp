// xrO2MM: traced objects, the object heap and its garbage collector.
//
// Traced allocation. ZRT_NEW takes a part from the block heap (xrMM) and
// makes it a traced object: type word = its descriptor, zero-filled unless
// typed zrt_td_null. A collection started by another thread never sees the
// object half made: one of a fixed-size class is made whole under the heap
// mutex (xrMM_NewSmall), a larger one keeps the explicit flag until it is
// made. ZRT_NEW_OPEN makes an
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
//     into their fullest blocks (the stacks were read in that cycle even
//     with automatic collection off, and what they name stays) and Collect
//     again: its marking follows the moves, then every reference to a moved
//     object is turned to the copy, and the sweep frees the emptied blocks;
//   grant the allowance, resume the threads, switch back.
// The mark queue costs no memory: a marked object's type word links it to
// the next pending object of its type, and the type descriptors' queue
// fields chain the types with pending objects. Nested record fields are
// followed through a small stack in static memory: marking never recurses,
// so the collector's fixed stack suffices.
//
// A cycle that meets damage (a check of the collector or of the heap, or a
// fault) ends inside its frame: the heap is put right (queue drained, marks
// cleared, a compaction undone or, once every reference names the copies,
// its old parts left as garbage), the world resumes, and the hook raises
// the failure in the coroutine that asked for the collection.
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
#include "memory/pool.h"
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

// A cycle that could not go on: what the hook raises in the caller.
struct Failure {
  bool failed;
  bool trap;      // a trap number, else an assertion code
  uint32_t code;
};
Failure failure;
bool broken;  // the heap could not be put right after a failure: no more cycles

// How far the running cycle has come, for the failure path: what to undo.
//   Marking:     queued objects carry queue links as type words;
//   Sweeping:    the queue is empty, unswept blocks still hold marks;
//   Moving:      compaction has copied parts that nothing refers to yet;
//   Redirecting: after the marking that follows a compaction, references
//                are being turned to the copies (this cannot fail: it reads
//                what that marking has just read).
// `moved`: the cycle has compacted; until the redirection starts no
// reference names a copy, after it ends none names an old part.
enum class Stage : uint8_t { Marking, Sweeping, Moving, Redirecting };
Stage stage;
bool moved;

void Enter(Stage s) {
  stage = s;
  if (objheap::stageEntered != nullptr) objheap::stageEntered(uint32_t(s));
}

uint8_t oncexrO2MM;

constexpr uint32_t kKeep = ZRT_OBJ_SYSTEM | ZRT_OBJ_EXPLICIT | ZRT_OBJ_MARKED;
constexpr uint32_t kPinning = ZRT_OBJ_SYSTEM | ZRT_OBJ_EXPLICIT | ZRT_OBJ_STACKREF |
                              ZRT_OBJ_FINALIZED;  // 63H
constexpr uint32_t kImmovable = ZRT_OBJ_SYSTEM | ZRT_OBJ_EXPLICIT | ZRT_OBJ_MARKED |
                                ZRT_OBJ_MOVED | ZRT_OBJ_STACKREF;  // 37H
constexpr uint32_t kOffsetBits = 0x7FFu << ZRT_OBJ_OFFSET_SHIFT;

using heap::HeaderOf;
bool GoodType(const ZRT_TypeDesc* td) { return td != nullptr && td->magic == ZRT_TD_MAGIC; }
uintptr_t Address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

void ClearFlags(Header* h, uint32_t flags) { __atomic_fetch_and(&h->info, ~flags, __ATOMIC_RELAXED); }

}  // namespace

void heap::ChangeFlags(Header* h, uint32_t flags, bool set) {
  heap::Lock();
  if (set) __atomic_fetch_or(&h->info, flags, __ATOMIC_RELAXED);
  else ClearFlags(h, flags);
  heap::Unlock();
}

bool heap::Typed(Header* h) {
  if (GoodType(h->td)) return true;
  heap::Lock();
  bool typed = GoodType(h->td);
  heap::Unlock();
  return typed;
}

namespace {

void NoCollection() {}

// Failures inside a cycle --------------------------------------------------
// Everything between stopping and resuming the world runs inside one
// exception frame: the collector's own checks, a fault (a wild pointer or
// type word) and an assertion of the heap all end up there. The cycle then
// puts the heap right (Recover), resumes the world, and the hook raises the
// failure in the coroutine that asked for the collection.

bool Guarded(ZRT_PROC proc) { return !exc::Protect(proc, nullptr); }

// The collector's own checks raise through a source without a lock: a
// stopped thread may hold a kernel source's lock (it may be handling an
// exception), and a raise through that source would wait for it for ever.
ZRT_Source cycleSource;

[[noreturn]] void Fail(uint32_t code) {
  cycleSource.number = code;
  exc_doRaise(&cycleSource);
}

}  // namespace

// The heap's own assertions inside a cycle.
void heap::FailCycle(uint32_t code) { Fail(code); }


namespace {

// Notes what ended the cycle; the exception ends at the cycle's frame.
bool NoteFailure() {
  ZRT_Source* s = exc::CurrentSource();
  if (s == &cycleSource || s == ZRT_assertSrc) failure = Failure{true, false, s->number};
  else if (s == ZRT_rtsSource) failure = Failure{true, true, s->number};
  else failure = Failure{true, true, ZRT_TRAP_INTERNAL};
  return false;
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

using heap::Prefetch;

// Sweep records ----------------------------------------------------------------
// For the fixed-size block that starts in a page: how many of its parts the
// running collection has marked, and whether the block is described: every
// part in use is a traced object of its class's largest size (8c - 8 bytes)
// without the system or explicit flag. The sweep then knows a described
// block's garbage from the counts alone: one with nothing marked goes back
// without a read of its parts, one with everything marked is read once. A
// new block is described; an explicit or system part or a smaller size
// makes it undescribed until a sweep that reads every part finds it
// describable again. Both tables cover the whole 32-bit address space by
// page number, so that marking indexes them without a check (a page
// without a fixed-size block collects counts nobody reads); they are OS
// memory, zero until written (zero: undescribed), made with the first
// fixed-size block.
constexpr uint32_t kPages = 1u << 20;
uint16_t* markCounts;
uint8_t* described;

uint32_t PageNumber(uintptr_t at) { return uint32_t(at / 4096); }

bool EnsureRecords() {
  if (markCounts != nullptr) return true;
  void* mem = ZRT_gmalloc(kPages * (sizeof(uint16_t) + sizeof(uint8_t)));
  if (mem == nullptr) return false;
  described = static_cast<uint8_t*>(mem) + kPages * sizeof(uint16_t);
  __atomic_store_n(&markCounts, static_cast<uint16_t*>(mem), __ATOMIC_RELEASE);
  return true;
}

// Counts a marked part in the record of the page where its block starts.
// Not a large object: a fixed-size block may start in the page where its
// block starts (in a pool of whole cache lines, a block of 4032 bytes
// leaves room for one in its page), and would count the mark as its own.
[[gnu::always_inline]] inline void CountMarked(const Header* h, uint32_t info) {
  if (uint16_t* counts = markCounts; counts != nullptr && !(info & ZRT_OBJ_LARGE))
    ++counts[PageNumber(Address(h) - 8 * ((info >> ZRT_OBJ_OFFSET_SHIFT) & 0x7FF))];
}

}  // namespace

void heap::BlockMade(Block* b) {
  if (!EnsureRecords()) return;
  markCounts[PageNumber(Address(b))] = 0;
  described[PageNumber(Address(b))] = 1;
}

// Only fixed-size blocks are read by their records: the others' pages are
// not written, which spares explicit class 0 and large allocations a miss.
void heap::Undescribed(Block* b) {
  if (markCounts != nullptr && b->cls - 1u < heap::kFixedClasses)
    described[PageNumber(Address(b))] = 0;
}

namespace {

// Mark queue -----------------------------------------------------------------
// Invariant during marking: td->pendingLast != 0 exactly for the types on
// the queue from queueFirst to queueLast (linked by queueNext), and names
// the first object queued for td. A type's pending objects form a stack
// linked through their type words from td->pendingFirst, NIL-terminated:
// the object marked last is scanned first, while the line its mark brought
// in is still in the cache (a list scanned first in, first out reads each
// line again long after its mark, once more from memory). A type stays
// queued until its stack is empty after a scan, so that objects of td
// marked while its last one is scanned do not queue it anew. Outside a
// collection every queue field is 0.

ZRT_TypeDesc* queueFirst;
ZRT_TypeDesc* queueLast;

void Enqueue(Header* h, ZRT_TypeDesc* td) {
  if (td->pendingLast == 0) {
    td->pendingLast = uint32_t(Address(h));
    if (queueLast != nullptr) queueLast->queueNext = uint32_t(Address(td)); else queueFirst = td;
    queueLast = td;
    td->queueNext = 0;
  }
  h->word = td->pendingFirst;
  td->pendingFirst = uint32_t(Address(h));
}

// zrt_td_null for the marking, read once per collection (the exported
// variable costs a load of its address at every use).
ZRT_TypeDesc* untyped;

// Marks the object at p (not NIL). A reference to a moved object marks its
// new place; the variable that held p is left as it is until the whole
// marking has succeeded (RedirectAll), so that a cycle that fails half way
// has changed no reference.
[[gnu::always_inline]] inline void MarkObject(uint32_t p) {
  auto* h = reinterpret_cast<Header*>(uintptr_t(p) - sizeof(Header));
  uint32_t info = h->info;
  if (info & ZRT_OBJ_MOVED) {
    h = reinterpret_cast<Header*>(uintptr_t(h->word));
    info = h->info;
  }
  if (info & (ZRT_OBJ_EXPLICIT | ZRT_OBJ_MARKED)) return;
  h->info = info | ZRT_OBJ_MARKED;
  CountMarked(h, info);
  ZRT_TypeDesc* td = h->td;
  CheckType(td, 109);
  if (td != untyped) Enqueue(h, td);
}

// Marks the object whose address is in the variable at `ref`.
[[gnu::always_inline]] inline void Mark(uintptr_t ref) {
  if (uint32_t p = Load(ref)) MarkObject(p);
}

// The scan of a pending object marks what it refers to a few references
// later: each reference's header is prefetched when it is read and marked
// once kMarkDelay more have been read, so that the misses on the headers
// overlap. Held references are plain values (0: an empty slot); Flush
// marks them all. Marking later changes only the order of the queue.
struct DelayedMarks {
  static constexpr uint32_t kMarkDelay = 8;  // a power of 2
  uint32_t held[kMarkDelay];
  uint32_t next;

  [[gnu::always_inline]] void Add(uint32_t p) {
    Prefetch(p - sizeof(Header));
    uint32_t& slot = held[next++ % kMarkDelay];
    uint32_t due = slot;
    slot = p;
    if (due != 0) MarkObject(due);
  }
  // Whether any reference was held.
  [[gnu::noinline]] bool Flush() {
    bool any = false;
    for (uint32_t& slot : held) {
      if (uint32_t due = slot) {
        slot = 0;
        MarkObject(due);
        any = true;
      }
    }
    return any;
  }
  void Drop() {
    for (uint32_t& slot : held) slot = 0;
  }
};
DelayedMarks delayed;

[[gnu::always_inline]] inline void MarkLater(uintptr_t ref) {
  if (uint32_t p = Load(ref)) delayed.Add(p);
}

// A reference to a moved object gets its new place. pre: the marking that
// read the same variable succeeded.
void Redirect(uintptr_t ref) {
  uint32_t p = Load(ref);
  if (p == 0) return;
  auto* h = reinterpret_cast<Header*>(uintptr_t(p) - sizeof(Header));
  if (h->info & ZRT_OBJ_MOVED) Store(ref, h->word + sizeof(Header));
}

// Pointer lists. Globals lists hold absolute positions (bias 0); offsets
// lists hold record offsets + 4. Each variable a list names is handed to
// Visit (Mark, or Redirect after a compaction).
struct ListCodes {
  uint32_t bias, record, recordArray;  // assertion codes for damaged types
};
constexpr ListCodes kGlobalsList{0, 114, 116};
constexpr ListCodes kOffsetsList{4, 113, 112};

// Nested records are followed through a stack in static memory, not by
// recursion, so that no type can overflow the collector's small stack. An
// entry is where the enclosing list goes on once the nested record (or,
// for a record array, its last record) is done. Deeper nesting than
// kNesting (or a type that contains itself) fails the cycle.
struct Nest {
  const uint32_t* resume;  // next entry of the enclosing list
  uintptr_t base;          // the enclosing list's base, bias taken off
  uintptr_t next;          // record array: address of its next record
  uint32_t left;           // record array: records after the current one
  uint32_t step;           // record array: record size
  const uint32_t* list;    // record array: the records' offsets list
};
constexpr uint32_t kNesting = 1024;
Nest nests[kNesting];

template <void (*Visit)(uintptr_t)>
void ScanList(uintptr_t base, const uint32_t* w, const ListCodes& outer) {
  base -= outer.bias;
  uint32_t depth = 0;
  for (;;) {
    uint32_t e = *w;
    if (e == ZRT_PL_END) {
      if (depth == 0) return;
      Nest& n = nests[depth - 1];
      if (n.left > 0) {  // the record array's next record
        --n.left;
        base = n.next - kOffsetsList.bias;
        n.next += n.step;
        w = n.list;
        continue;
      }
      base = n.base;
      w = n.resume;
      --depth;
      continue;
    }
    const ListCodes& codes = depth == 0 ? outer : kOffsetsList;
    if (e == ZRT_PL_RECORD || (e == ZRT_PL_ARRAY && w[2] == ZRT_PL_RECORD)) {
      bool array = e == ZRT_PL_ARRAY;
      auto* td = reinterpret_cast<const ZRT_TypeDesc*>(uintptr_t(w[array ? 3 : 1]));
      CheckType(td, array ? codes.recordArray : codes.record);
      uint32_t first = array ? w[4] : w[2], last = array ? w[1] : first;
      uint32_t step = td->size != 0 ? td->size : 1;
      w += array ? 5 : 3;
      if (first > last) continue;
      if (depth == kNesting) Fail(15);
      nests[depth++] = Nest{w, base, base + first + step, (last - first) / step, step, td->offsets};
      base += first - kOffsetsList.bias;
      w = td->offsets;
    } else if (e == ZRT_PL_ARRAY) {
      for (uint64_t at = w[2]; at <= w[1]; at += 4) Visit(base + uintptr_t(at));
      w += 3;
    } else {
      Visit(base + e);
      ++w;
    }
  }
}

// A record at base: the plain pointer entries that lead its offsets list
// (most lists hold nothing else) are visited here, the rest by ScanList.
template <void (*Visit)(uintptr_t)>
[[gnu::always_inline]] inline void ScanRecord(uintptr_t base, const uint32_t* w) {
  for (; *w > ZRT_PL_RECORD; ++w) Visit(base + *w - kOffsetsList.bias);
  if (*w != ZRT_PL_END) ScanList<Visit>(base, w, kOffsetsList);
}

// An object holds size DIV td.size values of td (at least one): an open
// array is scanned element by element with its element's descriptor.
// pre: td's magic was checked (assertion 138).
template <void (*Visit)(uintptr_t)>
[[gnu::always_inline]] inline void ScanObject(Header* h, const ZRT_TypeDesc* td) {
  uint32_t size = h->info & ZRT_OBJ_LARGE
                      ? reinterpret_cast<Block*>(Address(h) - heap::kBlockHeaderBytes)->free
                      : heap::RequestedSize(h);
  uint32_t step = td->size;
  uint32_t count = size <= step || step == 0 ? 1 : size / step;
  uintptr_t data = Address(h + 1);
  for (uint32_t i = 0; i < count; ++i, data += step) ScanRecord<Visit>(data, td->offsets);
}

// Whether an offsets list holds plain pointer entries only (most do).
bool PlainPointers(const uint32_t* w) {
  while (*w > ZRT_PL_RECORD) ++w;
  return *w == ZRT_PL_END;
}

// Whether object h of type td holds one record of td (not an open array).
[[gnu::always_inline]] inline bool OneRecord(const Header* h, const ZRT_TypeDesc* td) {
  return (h->info & ZRT_OBJ_LARGE) == 0 && heap::RequestedSize(h) <= td->size;
}

// ScanObject for an object of one record whose list holds plain pointer
// entries only.
[[gnu::always_inline]] inline void ScanPlain(Header* h, const uint32_t* w) {
  uintptr_t base = Address(h + 1) - kOffsetsList.bias;
  for (; *w != ZRT_PL_END; ++w) MarkLater(base + *w);
}

// Takes every pending object off the queue and gives it its type word
// back; with `scan`, scans it then. Objects of td marked while its stack is
// scanned are pushed on it and scanned in the same loop; types queued
// meanwhile are reached through queueNext. An object leaves its stack as
// its type word comes back, so that at every moment the objects still
// carrying a link are exactly those on the queue: a failed cycle drains it
// without scanning.
void DrainQueue(bool scan) {
  for (ZRT_TypeDesc* td = queueFirst; td != nullptr;) {
    queueFirst = td;
    if (scan) CheckType(td, 138);  // every object on its stack has that type
    bool plain = scan && PlainPointers(td->offsets);
    for (;;) {
      auto* h = reinterpret_cast<Header*>(td->pendingFirst);
      if (h == nullptr) {
        // The delayed marks are made while td is still queued, so that
        // objects of td join its stack rather than queue td anew.
        if (!scan || !delayed.Flush() || td->pendingFirst == 0) break;
        continue;
      }
      td->pendingFirst = h->word;
      h->td = td;
      if (scan) {
        if (plain && OneRecord(h, td)) ScanPlain(h, td->offsets);
        else ScanObject<MarkLater>(h, td);
      }
    }
    auto* next = reinterpret_cast<ZRT_TypeDesc*>(td->queueNext);
    td->pendingLast = td->queueNext = 0;
    td = next;
  }
  queueFirst = queueLast = nullptr;
}

void ProcessQueue() { DrainQueue(true); }

template <void (*Visit)(uintptr_t)>
void VisitGlobals() {
  for (ZRT_ModuleDesc* md = ZRT_MODULES; md != nullptr; md = md->next)
    if (md->globals != nullptr) ScanList<Visit>(0, md->globals, kGlobalsList);
}

void MarkFinalizing() {
  for (DestructorNode* list : {pending, atExit, running})
    for (DestructorNode* n = list; n != nullptr; n = n->next) Mark(Address(&n->obj));
}

// Every registration's object is traced, and one that was not reached has
// a sound type (109): after this check the selection cannot fail half way.
void CheckRegistrations() {
  for (DestructorNode* n = destructors; n != nullptr; n = n->next) {
    const Header* h = HeaderOf(n->obj);
    if (h->info & (ZRT_OBJ_SYSTEM | ZRT_OBJ_EXPLICIT)) Fail(119);
    if (!(h->info & ZRT_OBJ_MARKED)) CheckType(h->td, 109);
  }
}

// Moves every registration whose object was not reached to the pending
// list, oldest registration first, and marks from its object, so the object
// and what it reaches survive until its finalizer has run. Returns whether
// any was selected.
bool SelectFinalizable() {
  CheckRegistrations();
  DestructorNode* selected = nullptr;  // pushed, so the oldest comes out on top
  for (DestructorNode *n = destructors, *prev = nullptr, *next; n != nullptr; n = next) {
    next = n->next;
    if (HeaderOf(n->obj)->info & ZRT_OBJ_MARKED) {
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

// Whether the stack scan marks what it finds, or only flags it (in a
// compacting cycle with automatic collection off, so as not to move it).
bool stackRoots;

void Refer(Header* h) {
  h->info |= ZRT_OBJ_STACKREF;
  if (!stackRoots) return;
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

// The part of co's stack that holds its frames: [stack top (its bottom
// when NIL), stack bottom), rounded inward to whole words, and kept inside
// its workspace when it has one and within kMaxStack bytes above the top
// on a thread's own stack. A range that runs the wrong way is not a stack
// and is skipped: reading it would read whatever lies between.
constexpr uint32_t kMaxStack = 256u << 20;

bool FramesOf(const ZRT_Coroutine* co, uintptr_t* low, uintptr_t* high) {
  uintptr_t bottom = co->stackBottom & ~3u;
  uintptr_t top = (uintptr_t(co->stackTop != 0 ? co->stackTop : co->stackBottom) + 3) & ~uintptr_t(3);
  if (co->stackLimit != 0 && top < co->stackLimit) top = co->stackLimit;
  if (top > bottom) return false;
  *low = top;
  *high = bottom - top > kMaxStack ? top + kMaxStack : bottom;
  return true;
}

// Every coroutine but the collector itself: its frames and its saved
// registers. pre: the index is built and holds a block.
void ScanStacks() {
  Candidates c;
  c.n = 0;
  for (ZRT_Coroutine* co = collector->next; co != collector; co = co->next) {
    uintptr_t low, high;
    if (FramesOf(co, &low, &high)) ScanRange(low, high, c);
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

// Every used part of a class 0 block has a sound type (140); checked
// before the sweep changes anything in the block.
void CheckVariable(Block* b) {
  Header* nextFree = b->freeList;
  for (uintptr_t at = Address(heap::Payload(b)), end = at + heap::kPayload; at < end;) {
    auto* h = reinterpret_cast<Header*>(at);
    at += heap::PartSize(h);
    if (h == nextFree) nextFree = h->nextFree;
    else CheckType(h->td, 140);
  }
}

void SweepVariable(Block* b) {
  CheckVariable(b);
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

// A fixed-size block its record does not describe (or with garbage and
// survivors), in two passes over its parts (the second finds them
// in the cache): the first counts the garbage and checks the survivors'
// types; a block left wholly free goes back to the pool without a write to
// its parts, otherwise the second clears the survivors' flags and links the
// garbage into the free list. The first pass reads its lines kSweepAhead
// bytes ahead: the processor's own prefetch stops at the page's end.
constexpr uint32_t kSweepAhead = 512;

// Clears the marks of a fixed-size block all of whose used parts survive.
void KeepAll(Block* b, bool firstOfCompacting) {
  uint32_t size = 8 * b->cls, parts = xrMM_parts[b->cls];
  uintptr_t payload = Address(heap::Payload(b));
  b->pinned = 0;
  Header* nextFree = b->freeList;
  for (uintptr_t at = payload, end = payload + parts * size; at < end; at += size) {
    auto* h = reinterpret_cast<Header*>(at);
    if (h == nextFree) {
      nextFree = h->nextFree;
      continue;
    }
    CheckType(h->td, 146);
    uint32_t info = h->info;
    if (!firstOfCompacting) {
      h->info = info & ~uint32_t(ZRT_OBJ_MARKED | ZRT_OBJ_STACKREF);
    } else {
      h->info = info & ~uint32_t(ZRT_OBJ_MARKED);
      if (info & kPinning) b->pinned = 1;
    }
  }
}

// A block of a busy ring that has free parts goes back to its free ring,
// whether this sweep freed them or they were returned explicitly since it
// filled up.
void LeaveBusyRing(Block* b, bool busyRing) {
  if (busyRing && b->freeList != nullptr) xrMM_MakeFree(b);
}

// A block its record describes: all garbage (back to the pool, unread) or
// none (KeepAll). Returns false when the block must be read part by part.
bool SweepDescribed(Block* b, uint32_t marked, bool busyRing, bool firstOfCompacting) {
  uint32_t size = 8 * b->cls, used = (heap::kPayload - b->free) / size;
  if (marked == 0) {
    ZRT_usedmem -= used * (size - sizeof(Header));
    ZRT_objects -= used;
    heap::ReturnBlock(b);
    return true;
  }
  if (marked != used) return false;
  KeepAll(b, firstOfCompacting);
  LeaveBusyRing(b, busyRing);
  return true;
}

void SweepFixed(Block* b, bool busyRing, bool firstOfCompacting) {
  uint32_t page = PageNumber(Address(b));
  bool records = markCounts != nullptr;
  if (records) {
    uint32_t marked = markCounts[page];
    markCounts[page] = 0;
    if (described[page] && SweepDescribed(b, marked, busyRing, firstOfCompacting)) return;
  }
  uint32_t size = 8 * b->cls, parts = xrMM_parts[b->cls];
  uintptr_t payload = Address(heap::Payload(b));
  uint32_t garbage = 0, requested = 0;
  bool describable = true;
  Header* nextFree = b->freeList;
  for (uintptr_t at = payload, end = payload + parts * size; at < end; at += size) {
    auto* h = reinterpret_cast<Header*>(at);
    Prefetch(at + kSweepAhead);
    uint32_t info = h->info;
    if (h == nextFree) {
      nextFree = h->nextFree;
    } else if (info & kKeep) {
      CheckType(h->td, 146);
      describable = describable && !(info & (ZRT_OBJ_SYSTEM | ZRT_OBJ_EXPLICIT)) &&
                    info >> ZRT_OBJ_SIZE_SHIFT == size - sizeof(Header);
    } else {
      ++garbage;
      requested += info >> ZRT_OBJ_SIZE_SHIFT;
    }
  }
  if (records) described[page] = describable;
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
  LeaveBusyRing(b, busyRing);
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

// The first lines of the block swept next, which is in another page.
void PrefetchBlock(const Block* b) {
  for (uint32_t at = 0; at < kSweepAhead; at += 128) Prefetch(Address(b) + at);
}

// Free rings first: only the busy rings' sweep moves blocks to a free ring.
// A block's magic is checked before anything of it is read or changed: a
// fixed-size block of a busy ring with xrMM_MakeFree's code, any other with
// xrMM_free_block's (the sweep may give it back to the pool).
void Sweep(bool firstOfCompacting) {
  for (bool busy : {false, true}) {
    for (uint32_t c = 0; c < heap::kClasses; ++c) {
      Block* ring = busy ? xrMM_b_blocks[c] : xrMM_f_blocks[c];
      bool fixed = c != 0 && c != heap::kLargeClass;
      for (Block *b = ring->next, *next; b != ring; b = next) {
        CheckBlock(b, busy && fixed ? 103 : 119);
        next = b->next;
        if (next != ring) PrefetchBlock(next);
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
    if (heap::RequestedSize(h) != size - sizeof(Header)) heap::Undescribed(dst);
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

// Recovery ----------------------------------------------------------------------
// After a failure, with the world still stopped: every type word names its
// object's type again, every queue field is 0, no part is marked,
// stack-referenced or moved, and the counters and rings agree with the
// parts. What the cycle swept stays swept; finalizers it selected stay
// pending (their objects were found unreachable by a whole marking).

// Gives a copy that nothing names back to its block. pre: the block kept
// parts of its own, so it does not become wholly free.
void DropCopy(Header* q) {
  Block* b = heap::BlockOf(q);
  uint32_t size = 8 * b->cls;
  CountOff(heap::RequestedSize(q));
  q->info = heap::FreeInfo(size);
  heap::LinkFree(b, q);
  b->free += size;
}

// Blocks that a compaction filled and that have a free part again.
void RefillFreeRings() {
  for (uint32_t c = 1; c < heap::kLargeClass; ++c) {
    Block* ring = xrMM_b_blocks[c];
    for (Block *b = ring->next, *next; b != ring; b = next) {
      next = b->next;
      if (b->freeList != nullptr && b->magic == ZRT_BLOCK_MAGIC) xrMM_MakeFree(b);
    }
  }
}

// Every old copy of a moved part becomes its object again. With
// `dropCopies` (no reference has been redirected yet) the copies go back to
// their blocks; otherwise references may name either, and both stay as
// objects of their own.
void ReleaseMoved(bool dropCopies) {
  for (uint32_t c = 1; c < heap::kLargeClass; ++c) {
    for (Block* ring : {xrMM_f_blocks[c], xrMM_b_blocks[c]}) {
      for (Block* b = ring->next; b != ring; b = b->next) {
        if (b->magic != ZRT_BLOCK_MAGIC || b->cls != c) continue;  // moved nothing
        uintptr_t payload = Address(heap::Payload(b));
        for (uint32_t i = 0; i < xrMM_parts[c]; ++i) {
          auto* h = reinterpret_cast<Header*>(payload + 8 * c * i);
          if (!(h->info & ZRT_OBJ_MOVED) || heap::RecordedFree(b, h)) continue;
          auto* copy = reinterpret_cast<Header*>(uintptr_t(h->word));
          h->td = copy->td;
          ClearFlags(h, ZRT_OBJ_MOVED);
          if (dropCopies) DropCopy(copy);
        }
      }
    }
  }
  if (dropCopies) RefillFreeRings();
}

// Also in blocks whose magic is damaged: a mark left there would keep a
// later cycle from tracing the object. The walk keeps inside the block.
void ClearMarksIn(Block* b, uint32_t c) {
  if (markCounts != nullptr) markCounts[PageNumber(Address(b))] = 0;
  uintptr_t at = Address(heap::Payload(b));
  uintptr_t end = c == heap::kLargeClass ? at + 1
                  : at + (c == 0 ? heap::kPayload : 8 * c * xrMM_parts[c]);
  for (Header* h; at < end; at += c == 0 ? heap::PartSize(h) : 8 * c) {
    h = reinterpret_cast<Header*>(at);
    if (h->info & (ZRT_OBJ_MARKED | ZRT_OBJ_STACKREF)) ClearFlags(h, ZRT_OBJ_MARKED | ZRT_OBJ_STACKREF);
  }
}

void ClearMarks() {
  for (uint32_t c = 0; c < heap::kClasses; ++c)
    for (Block* ring : {xrMM_f_blocks[c], xrMM_b_blocks[c]})
      for (Block* b = ring->next; b != ring; b = b->next) ClearMarksIn(b, c);
}

void Recover() {
  DrainQueue(false);
  if (moved) ReleaseMoved(stage == Stage::Moving || stage == Stage::Marking);
  ClearMarks();
}

// The cycle ---------------------------------------------------------------------

// Every used part of a block that the marking reached: f(part).
template <typename F>
void ForEachMarked(Block* b, uint32_t c, F f) {
  uintptr_t at = Address(heap::Payload(b));
  if (c == heap::kLargeClass) {
    if (reinterpret_cast<Header*>(at)->info & ZRT_OBJ_MARKED) f(reinterpret_cast<Header*>(at));
    return;
  }
  Header* nextFree = b->freeList;
  uintptr_t end = at + (c == 0 ? heap::kPayload : 8 * c * xrMM_parts[c]);
  for (Header* h; at < end; at += c == 0 ? heap::PartSize(h) : 8 * c) {
    h = reinterpret_cast<Header*>(at);
    if (h == nextFree) nextFree = h->nextFree;
    else if (h->info & ZRT_OBJ_MARKED) f(h);
  }
}

// After the marking that follows a compaction: every reference that the
// marking read and that names a moved part is turned to its copy. The
// marked objects are exactly those it scanned.
void RedirectAll() {
  Enter(Stage::Redirecting);
  VisitGlobals<Redirect>();
  for (DestructorNode* list : {destructors, pending, atExit, running})
    for (DestructorNode* n = list; n != nullptr; n = n->next) Redirect(Address(&n->obj));
  for (uint32_t c = 0; c < heap::kClasses; ++c)
    for (Block* ring : {xrMM_f_blocks[c], xrMM_b_blocks[c]})
      for (Block* b = ring->next; b != ring; b = b->next)
        ForEachMarked(b, c, [](Header* h) {
          if (h->td == zrt_td_null) return;
          CheckType(h->td, 138);
          ScanObject<Redirect>(h, h->td);
        });
}

void Collect(bool compacting) {
  Enter(Stage::Marking);
  untyped = zrt_td_null;
  queueFirst = queueLast = nullptr;
  delayed.Drop();  // what a failed cycle left
  VisitGlobals<Mark>();
  MarkFinalizing();
  // Stacks are roots only with automatic collection on; a compaction needs
  // them read in any case, to leave in place what they refer to.
  stackRoots = xrMM_GCAUTO != 0;
  if (stackRoots || compacting) {
    BuildIndex();
    if (index.first != nullptr) {
      BuildDirectory();
      ScanStacks();
    }
  }
  ProcessQueue();
  if (SelectFinalizable()) ProcessQueue();
  if (moved) RedirectAll();
  Enter(Stage::Sweeping);
  Sweep(compacting);
}

// What runs inside the cycle's frame.
void CollectAndCompact() {
  bool compacting = xrMM_DoDefrag;
  xrMM_DoDefrag = 0;
  Collect(compacting);
  if (compacting) {
    moved = true;
    Enter(Stage::Moving);
    for (uint32_t c = 1; c < heap::kLargeClass; ++c) Compact(c);
    Collect(false);
  }
}

// One cycle, on the collector coroutine, with the heap mutex held by the
// thread that called the hook. Failures are left in `failure`.
void RunCycle() {
  failure = Failure{};
  if (!Guarded(ZRT_PrepareToGC)) {  // which resumed what it had stopped
    failure = Failure{true, true, ZRT_TRAP_INTERNAL};
    return;
  }
  heap::collecting = true;
  moved = false;
  if (exc::Protect(CollectAndCompact, NoteFailure) && !Guarded(Recover)) broken = true;
  heap::collecting = false;
  heap::GrantAllowance();
  pool::KeepAtMost(xrMM_GCTHRESCNT > 0 ? uint32_t(xrMM_GCTHRESCNT) : 0);
  if (!Guarded(ZRT_FreeAfterGC) && !failure.failed) failure = Failure{true, true, ZRT_TRAP_INTERNAL};
}

// The collector coroutine's body.
[[noreturn]] void Cycle() {
  for (;;) {
    RunCycle();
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
  os2::HoldBreaks();  // a break between the lock and the hold would keep the lock for good
  ZRT_LockMutex(destructorMutex);
  os2::HoldSuspension();
  os2::ReleaseBreaks();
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

// Breaks are held by the runners everywhere but inside the finalizer: one
// between taking a node and entering the finalizer's frame (or between its
// return and the node's retirement) would leave the node on the running
// list and currentRun pointing at a frame that is gone, after which this
// thread never ran due finalizers again. The hold is let go for the
// finalizer without delivering a break held so far (which would end the
// finalizer before its first statement); that one comes when the finalizer
// next releases a hold, or when the runner ends. A finalizer that raises
// passes on with the hold let go.
void CallCurrent() {
  os2::LetBreaksIn();
  currentRun->node->proc(currentRun->node->obj);
  os2::HoldBreaks();
}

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
// pre: breaks held (once more than the finalizer should see).
void RunFinalizer(DestructorNode* n, bool passOn) {
  FinalizerRun r{n, currentRun};
  currentRun = &r;
  if (exc::Protect(CallCurrent, passOn ? EndRunAndPassOn : nullptr)) os2::HoldBreaks();
  EndRun();
}

// After a cycle, in the coroutine that asked for it, without the heap
// mutex. An exception of a finalizer goes on to that coroutine's handlers;
// the finalizers still pending then run after the next collection or at
// program end.
void RunPending() {
  uint32_t levels = heap::UnlockAll();
  os2::HoldBreaks();
  while (DestructorNode* n = Take(&pending)) RunFinalizer(n, true);
  os2::ReleaseBreaks();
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
  os2::HoldBreaks();
  uint32_t n = TakeAllForExit();
  ExitSet set{n > 0 ? static_cast<uintptr_t*>(ZRT_gmalloc(n * sizeof(uintptr_t))) : nullptr, 0};
  RunExitList(set, true);
  SortWords(set.objects, set.n);
  TakeAllForExit();
  RunExitList(set, false);
  if (set.objects != nullptr) ZRT_gfree(set.objects);
  os2::ReleaseBreaks();
}

// The failure of the cycle just run, raised in the caller with every level
// of the heap mutex released.
[[noreturn]] void RaiseFailure() {
  if (!failure.trap) heap::Raise(failure.code);
  heap::UnlockAll();
  ZRT_TRAP_F(failure.code);
}

// The collector hook. pre: the calling thread holds the heap mutex.
void CollectorHook() {
  ZRT_Coroutine* me = ZRT_GetCurrent();
  if (me == nullptr || me == collector) return;  // no thread record, or from inside a cycle
  COROUTINES_TRANSFER(&collectorVar, collectorVar);
  if (broken) xrMM_COLLECTOR = NoCollection;
  if (failure.failed) RaiseFailure();
  if (pending != nullptr && currentRun == nullptr) RunPending();
}

// The collector coroutine exists once per process; a heap made anew (test
// builds) uses it again.
void MakeCollector() {
  if (collector != nullptr) return;
  COROUTINES_NEWCOROUTINE(Cycle, workspace, kWorkspaceBytes, &collectorVar, 0);
  collector = collectorVar;
}

// Made once, under the heap mutex; dynarrReady publishes them.
bool dynarrReady;

void MakeDynarrTypes() {
  if (dynarrReady) return;
  for (uint32_t n = 1; n <= objheap::kMaxDimensions; ++n)
    xrMM_ini_type_desc(&dynarrTypes[n], "$DYNARR", 8, 8 * n, dynarrOffsets);
  __atomic_store_n(&dynarrReady, true, __ATOMIC_RELEASE);
}

// pre: the heap mutex is held.
void MakeObjectHeap() {
  if (xrMM_O2MM_init) return;
  if (!destructorMutexMade) ZRT_NewMutex(&destructorMutex);
  __atomic_store_n(&destructorMutexMade, true, __ATOMIC_RELEASE);
  ZRT_NewMutex(&moduleListMutex);
  MakeDynarrTypes();
  MakeCollector();
  if (!exitRunnerRegistered) ZRT_FINALEXE(RunAtExit);  // once per process, like the collector
  exitRunnerRegistered = true;
  objheap::emptyWord = 0;
  xrMM_COLLECTOR = CollectorHook;
  __atomic_store_n(&xrMM_O2MM_init, 1, __ATOMIC_RELEASE);
}

bool ReleaseHeapAndPassOn() {
  heap::Unlock();
  return true;
}

// Runs make once under the heap mutex, which a raise inside releases.
void UnderHeapMutex(ZRT_PROC make) {
  heap::Lock();
  exc::Protect(make, ReleaseHeapAndPassOn);
  heap::Unlock();
}

}  // namespace

namespace objheap {

uint32_t emptyWord;
void (*stageEntered)(uint32_t stage);

// Two threads that register their first modules at once: one makes the
// object heap, the other waits for it on the heap mutex.
void EnsureInitialised() {
  if (__atomic_load_n(&xrMM_O2MM_init, __ATOMIC_ACQUIRE)) return;
  UnderHeapMutex(MakeObjectHeap);
}

void LockModuleList() { threads::LockRegistry(moduleListMutex); }
void UnlockModuleList() { threads::UnlockRegistry(moduleListMutex); }

ZRT_TypeDesc* DynarrType(uint32_t n) {
  if (!__atomic_load_n(&dynarrReady, __ATOMIC_ACQUIRE)) UnderHeapMutex(MakeDynarrTypes);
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

namespace {

// A larger object (class 0 or 12; and the elements of an open array, of any
// size) is cleared outside the heap mutex: the part stays explicit, neither
// marked nor freed by a collection another thread starts, until its data is
// cleared and its type word set. *p is made to name it and the flag is
// cleared under the heap mutex, ordered with every cycle: with automatic
// collection off, or on a thread the collector does not stop, *p may be its
// only root, and a cycle running alongside a thread it does not stop could
// find the part explicit when it marks and traced, unmarked, when it sweeps.
bool NewLarger(ZRT_TypeDesc* td, ZRT_ADDRESS* p, uint32_t size, ZRT_BOOLEAN sys) {
  heap::ProbeTarget(p);
  Header* h = heap::Allocate(size);
  if (h == nullptr) return false;
  if (td != zrt_td_null) std::memset(h + 1, 0, size);
  h->td = td;
  heap::Lock();
  *p = h + 1;
  h->info = (h->info & ~uint32_t(ZRT_OBJ_EXPLICIT)) | (sys ? ZRT_OBJ_SYSTEM : 0);
  heap::Unlock();
  return true;
}

// ZRT_NEW for the sizes outside the fixed-size classes (0 and above
// kMaxSmall). With the arguments of ZRT_NEW as they are (noipa: no private
// calling convention), so that ZRT_NEW is a test and a jump either way.
[[gnu::noipa]] void NewOther(ZRT_TypeDesc* td, ZRT_ADDRESS* p, uint32_t size,
                                ZRT_BOOLEAN sys) {
  if (size == 0) {
    *p = nullptr;
    return;
  }
  if (!GoodType(td)) ZRT_ASSERT_F(100);
  if (!NewLarger(td, p, size, sys)) ZRT_TRAP_F(ZRT_TRAP_HEAP);
}

}  // namespace

extern "C" {

// A descriptor without its magic is assertion 100, before anything is
// allocated: a wild descriptor never reaches the collector. An object of a
// fixed-size class is left to the heap by a jump (the heap checks the
// descriptor as NewOther does). Without a frame of its own: both paths
// only jump, so the frame chain is the same with it or without it.
[[gnu::optimize("omit-frame-pointer")]] void ZRT_NEW(ZRT_TypeDesc* td, ZRT_ADDRESS* p,
                                                     uint32_t size, ZRT_BOOLEAN sys) {
  if (size - 1 < heap::kMaxSmall) return xrMM_NewSmall(td, p, size, sys);
  return NewOther(td, p, size, sys);
}

// More than 8 dimensions (or none) cannot be described: trap 1, before
// anything is allocated. *p names the descriptor while the elements are
// made (with automatic collection off, or on a thread the collector does
// not stop, it may be the descriptor's only root); when they cannot be
// made, *p is NIL again before the trap.
ZRT_ADDRESS ZRT_NEW_OPEN(ZRT_TypeDesc* td, ZRT_ADDRESS* p, uint32_t elementSize,
                         const uint32_t* lens, uint32_t n, ZRT_BOOLEAN sys) {
  *p = nullptr;
  if (n == 0 || n > objheap::kMaxDimensions) ZRT_TRAP_F(ZRT_rangeException);
  ZRT_NEW(objheap::DynarrType(n), p, 8 * n, sys);
  ZRT_ADDRESS desc = *p;
  uint32_t size = elementSize;
  ZRT_InitDesc(desc, &size, lens, n);
  if (size == 0) return desc;  // no elements: word 0 stays NIL
  bool typed = GoodType(td);
  if (!typed || !NewLarger(td, static_cast<ZRT_ADDRESS*>(desc), size, sys)) {
    *p = nullptr;
    if (!typed) ZRT_ASSERT_F(100);
    ZRT_TRAP_F(ZRT_TRAP_HEAP);
  }
  return desc;
}

// Both checks come before either flag changes. The descriptor's type is
// read under the heap mutex (as heap::Typed says why).
void ZRT_DISPOSE(ZRT_ADDRESS* p) {
  if (*p == nullptr) return;
  Header* h = HeaderOf(*p);
  if (!heap::Typed(h)) ZRT_ASSERT_F(100);
  heap::Lock();
  ZRT_ADDRESS elements = objheap::IsDynarrType(h->td) ? *static_cast<ZRT_ADDRESS*>(*p) : nullptr;
  heap::Unlock();
  Header* e = elements != nullptr ? HeaderOf(elements) : nullptr;
  if (e != nullptr && !heap::Typed(e)) ZRT_ASSERT_F(101);
  heap::ChangeFlags(h, ZRT_OBJ_SYSTEM, false);
  if (e != nullptr) heap::ChangeFlags(e, ZRT_OBJ_SYSTEM, false);
  *p = nullptr;
}

// The node is linked with suspension held: a collection never finds the
// list half changed, whichever thread it stopped.
void ZRT_DESTRUCTOR(ZRT_ADDRESS obj, ZRT_Finalizer proc) {
  if (obj == nullptr) ZRT_ASSERT_F(102);
  if (proc == nullptr) ZRT_ASSERT_F(103);
  Header* h = HeaderOf(obj);
  if (h->info & (ZRT_OBJ_SYSTEM | ZRT_OBJ_EXPLICIT)) ZRT_ASSERT_F(104);
  if (!heap::Typed(h)) ZRT_ASSERT_F(105);
  ZRT_ADDRESS memory;
  ZRT_ALLOCATE(&memory, sizeof(DestructorNode));
  if (memory == nullptr) ZRT_TRAP_F(ZRT_TRAP_HEAP);
  heap::ChangeFlags(h, ZRT_OBJ_FINALIZED, true);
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
