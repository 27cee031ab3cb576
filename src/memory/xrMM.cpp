// xrMM: the block heap.
//
// Blocks are chunks of the OS pool (xosMalloc) with a 32-byte header; parts
// are cut from a block's payload, each behind an 8-byte object header:
//   classes 1..11  a 4064-byte payload of floor(4064 / 8c) parts of 8c bytes;
//   class 0        parts of 96..3968 bytes cut first fit from a 4064-byte
//                  payload and merged with free neighbours when returned;
//   class 12       one large object per block.
// Per class a free ring and a busy ring, each with a sentinel; a new block
// goes right after its free ring's sentinel. A fixed-size block moves to the
// busy ring when its last free part is taken and back only through the
// collector's sweep; class 0 and 12 blocks never leave their free ring. A
// block whose parts are all free goes back to the pool at once.
// Invariant for blocks of classes 0..11:
//   free + sum of the sizes of the parts handed out == 4064
// and free lists are in ascending address order.
//
// Every block is a pool chunk of payload + 32 bytes rounded up to pages
// or cache lines (pool::ChunkBytes), starting on a cache line so that its
// header lies in one (busy memory counts payload + 32 per block; the pool
// is reserved with room for the rounding, so the heap limit can be reached
// with large blocks too). Blocks of classes 0 to 11 take 4096 bytes each,
// so no two of them start in the same pool page. Records beside the rings
// keep every operation cheap without changing what it does:
//  - per pool page, for the block that starts there: a class 0 block's slot
//    in the variable-block index (a dense array), and a fixed-size block's
//    free parts as a bitmap with a summary word, one cache line, so that a
//    returned part finds its list neighbours in two steps and the list's
//    first part is the lowest bit set;
//  - the variable-block index: class 0 blocks by creation order, which is
//    their ring order reversed, in a max-tree of their largest free part;
//    first fit over the ring visits only blocks that have a part that large.
// A block whose last part in use comes back goes to the pool as it is; its
// free list is not brought up to date first. The pool keeps a few recently
// returned chunks for the next blocks (pool.h).
//
// Callers: the typed allocation entry points (xrO2MM, xrM2MM) and the
// collector; ZRT_GC_INIT and ZRT_GC_INCREASE are called by kernel start-up.
// Every entry point takes the heap mutex except MakeBusy and MakeFree, which
// run inside an allocation or a collection.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "concurrency/threads.h"
#include "kernel/body.h"
#include "memory/heap.h"
#include "memory/pool.h"
#include "platform/memory.h"
#include "qub230m/concurrency.h"
#include "qub230m/frames.h"
#include "qub230m/kernel.h"

using heap::Block;
using heap::Header;

extern "C" {

ZRT_BlockHeader* xrMM_f_blocks[heap::kClasses];
ZRT_BlockHeader* xrMM_b_blocks[heap::kClasses];
uint32_t xrMM_parts[12];
uint32_t ZRT_busymem, ZRT_usedmem, ZRT_objects, ZRT_threshold, ZRT_maxmem;
int32_t xrMM_GCTHRESCNT;
ZRT_BOOLEAN xrMM_GCAUTO, xrMM_DoDefrag, xrMM_O2MM_init;
ZRT_PROC xrMM_COLLECTOR;
uint32_t xrMM_blk_max, xrMM_blk_min, xrMM_blockno, xrMM_cur_offs, xrMM_cur_td, ZRT_hline;
ZRT_TypeDesc* zrt_td_ptr;
ZRT_TypeDesc* zrt_td_null;

}  // extern "C"

// What the allocation path written out in xrMM.S reads and writes, at the
// offsets it knows (asserted below): the free rings' sentinels, whether
// ZRT_GC_INIT has run, and the heap's bias (Biased holding, below).
extern "C" {
[[gnu::visibility("hidden")]] ZRT_BlockHeader xrMM_freeRings[heap::kClasses];
[[gnu::visibility("hidden")]] bool xrMM_ready;
// 1 while the bias owner holds the heap; its own to write.
[[gnu::visibility("hidden")]] std::atomic<uint32_t> xrMM_inside;
[[gnu::visibility("hidden")]] std::atomic<bool> xrMM_revoking;
// This thread claimed the bias and has not yet seen it revoked.
[[gnu::visibility("hidden")]] __thread bool xrMM_biasedHere __attribute__((tls_model("initial-exec")));
}
static_assert(sizeof(ZRT_BlockHeader) == 31 && offsetof(ZRT_BlockHeader, next) == 4);
static_assert(offsetof(os2::ThreadLocal, hold) == 36 && offsetof(os2::ThreadLocal, pending) == 40 &&
              offsetof(os2::ThreadLocal, deferredBreak) == 44 && os2::kBiasedLevel == 0x10000);
static_assert(sizeof(std::atomic<uint32_t>) == 4 && sizeof(std::atomic<bool>) == 1);

namespace heap {

ZRT_ModuleDesc runtimeModule;
bool collecting;

}  // namespace heap

namespace {

using heap::kFixedClasses;

// Larger requests cannot be given a block: size, header and block header
// would not fit in 32 bits. A request of 0 bytes (a part that would be the
// header alone) is refused as well.
constexpr uint32_t kMaxRequest = 0xFFFFFFFFu - 15 - heap::kBlockHeaderBytes;

constexpr auto& freeSentinels = xrMM_freeRings;
Block busySentinels[heap::kClasses];

constexpr bool& ready = xrMM_ready;  // ZRT_GC_INIT has run
uint32_t heapMutex;
threads::MutexRef heapMutexRef;
uint32_t lockDepth;  // levels of the heap mutex held; changed only by its owner
uint8_t oncexrMM;

void Nothing() {}

[[noreturn, gnu::noinline]] void MutexFailed() { ZRT_TRAP_F(ZRT_TRAP_INTERNAL); }

// Biased holding. Until a second thread asks for the heap, the first one
// to take it holds it without the mutex: it counts the levels in its own
// suspension hold (os2::RaiseBiased), and a plain store marks it inside on
// the first level and outside after the last, so that a program with one
// thread makes no atomic instruction and needs no thread id per
// allocation. The first request of another thread revokes the bias for
// good: it raises `revoking`, makes every thread pass a full barrier
// (os2::FenceOtherThreads), waits until the bias owner is outside, and from
// then on every thread takes the mutex. The owner reads `revoking` after
// marking itself inside and the revoker reads `inside` after the barrier,
// so at least one of them sees the other's store. The bias belongs to the
// process, not to one heap: a fresh heap (test builds) keeps it as it is.
constexpr uint32_t kNoBias = 0xFFFFFFFFu;
std::atomic<uint32_t> biasOwner;  // thread id; 0 not claimed yet; kNoBias revoked or unavailable
constexpr std::atomic<uint32_t>& inside = xrMM_inside;
constexpr std::atomic<bool>& revoking = xrMM_revoking;

// Hold's token for a level held through the bias; other tokens are the
// holder's thread id (never 0), for the mutex.
constexpr uint32_t kBiased = 0;

[[gnu::always_inline]] inline void MarkOutside() { inside.store(0, std::memory_order_release); }

// Gives up a level just entered through the bias, which is being revoked.
[[gnu::noinline]] bool LeaveBias() {
  xrMM_biasedHere = false;
  os2::LowerBiased(MarkOutside);
  return false;
}

// Enters through the bias, or false once the bias is being revoked (the
// caller then takes the mutex). pre: xrMM_biasedHere. The level is counted
// before `inside` is set, so that a signal handler that takes the heap in
// between only nests; nested levels need no check.
[[gnu::always_inline]] inline bool EnterBiased() {
  if (os2::RaiseBiased() >= os2::kBiasedLevel) return true;
  inside.store(1, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (!revoking.load(std::memory_order_relaxed)) return true;
  return LeaveBias();
}

[[gnu::noinline]] void Revoke() {
  revoking.store(true, std::memory_order_seq_cst);
  os2::FenceOtherThreads();
  while (inside.load(std::memory_order_acquire) != 0) os2::YieldProcessor();
  biasOwner.store(kNoBias, std::memory_order_release);
}

// The bias, when nobody had claimed it yet, or else the mutex, after
// revoking the bias when another thread has it; returns Hold's token.
// pre: one suspension hold, which the mutex keeps (a biased level counts
// in the hold by itself). The hold is let go only while the thread must
// wait (for the bias owner, or for the mutex); breaks wait meanwhile, so
// that none comes between the mutex and the hold.
[[gnu::noinline]] uint32_t HoldSlow(uint32_t me) {
  uint32_t owner = biasOwner.load(std::memory_order_acquire);
  if (owner == 0) {
    uint32_t claim = os2::EnableThreadFences() ? me : kNoBias;
    if (biasOwner.compare_exchange_strong(owner, claim) && claim == me) {
      xrMM_biasedHere = true;
      if (EnterBiased()) {
        os2::ReleaseSuspension();
        return kBiased;
      }
    }
  }
  bool revoke = owner != kNoBias && owner != me && owner != 0;
  if (revoke || os2::RequestMutex(heapMutexRef, me, os2::SEM_IMMEDIATE_RETURN) != 0) {
    os2::HoldBreaks();
    os2::ReleaseSuspension();
    if (revoke) Revoke();
    uint32_t rc = threads::EnterMutex(heapMutexRef, me);
    if (rc == 0) os2::HoldSuspension();
    os2::ReleaseBreaks();
    if (rc != 0) MutexFailed();
  }
  ++lockDepth;
  return me;
}

// The heap mutex, taken inline (heap::Lock and heap::Unlock for the others).
// Hold returns a token for the matching Drop. Each level held is also a
// suspension hold, so that a console break waits until the last level is
// dropped instead of running in the middle of heap or collector work. It is
// taken first, since a break between taking the heap and the hold would
// raise with the heap held for good, and let go only while the thread
// waits (HoldSlow): a thread waiting for the heap must stay stoppable for
// the collection that holds it.
[[gnu::noinline]] uint32_t HoldUnbiased() {
  uint32_t me = threads::Me();
  os2::HoldSuspension();
  return HoldSlow(me);
}

[[gnu::always_inline]] inline uint32_t Hold() {
  if (xrMM_biasedHere && EnterBiased()) return kBiased;
  return HoldUnbiased();
}

[[gnu::noinline]] void DropMutex(uint32_t me) {
  --lockDepth;
  if (threads::ExitMutex(heapMutexRef, me) != 0) MutexFailed();
  os2::ReleaseSuspension();
}

[[gnu::always_inline]] inline void Drop(uint32_t token) {
  if (token == kBiased) os2::LowerBiased(MarkOutside);
  else DropMutex(token);
}

// Hold's token for the levels the calling thread holds (all of one kind:
// a thread holds biased levels only while the bias is its own).
uint32_t HeldToken() { return os2::BiasedLevels() != 0 ? kBiased : threads::Me(); }

// Whether thread `me` (the caller) holds the heap: biased levels count in
// the caller's own hold, and the mutex's owner word names the caller only
// when the caller wrote it.
bool HeldBy(uint32_t me) {
  if (os2::BiasedLevels() != 0) return true;
  return heapMutexRef != nullptr && heapMutexRef->owner.load(std::memory_order_relaxed) == me;
}

// floor(2^32 / 8c) + 1: d * reciprocal[c] >> 32 == d / 8c for every
// distance d inside a block. partsPerBlock: xrMM_parts, for the heap's own use.
uint32_t reciprocal[kFixedClasses + 1];
uint32_t partsPerBlock[kFixedClasses + 1];

// Side records and the variable-block index -------------------------------

// No two blocks of classes 0 to 11 start in the same page: the one that
// starts in page i of the pool owns side record i. Large blocks have none.
constexpr uint32_t kPage = 4096;

// Two records per page, for the block that starts there: in a dense array
// a class 0 block's slot in the index, and for a fixed-size block its free
// parts as a bitmap with a word saying which bitmap words are not 0, so
// that the free part below any part is found in two steps. Parts of class
// 1 would be the header alone (a request of 0 bytes, which is refused), so
// 15 words hold every class. Taking the list's head leaves its bit set, so
// that an allocation does not touch the bitmap:
//   part i is on the free list == bit i is set and part i is not below the
//   list's head (no part is when the list is empty);
// the bits below the head are cleared when a part below it comes back.
struct FreeBits {
  uint32_t nonEmpty;  // bit w set == words[w] != 0
  uint32_t words[15];
};
static_assert(sizeof(FreeBits) == 64, "one cache line per fixed-size block");
uint32_t* slots;      // one per page of the pool's reservation; NIL until the first block
FreeBits* freeBits;   // beside them, one per page
uintptr_t firstPage;  // page number of the pool's first page

// The records are made for the pool's range, so not before the pool
// exists (a pool made after a failed creation would lie outside records
// made without it); until then the pool refuses every block anyway.
bool EnsureSides() {
  if (slots == nullptr && pool::base != nullptr) {
    uint32_t pages = pool::reserved / kPage + 1;
    void* mem = ZRT_gmalloc(pages * (sizeof(FreeBits) + sizeof(uint32_t)));
    if (mem == nullptr) return false;
    freeBits = static_cast<FreeBits*>(mem);
    slots = reinterpret_cast<uint32_t*>(freeBits + pages);
    firstPage = reinterpret_cast<uintptr_t>(pool::base) / kPage;
  }
  return true;
}

uint32_t PageOf(Block* b) { return uint32_t(reinterpret_cast<uintptr_t>(b) / kPage - firstPage); }
uint32_t& SlotOf(Block* b) { return slots[PageOf(b)]; }
FreeBits& BitsOf(Block* b) { return freeBits[PageOf(b)]; }

// Slot s holds the s-th class 0 block created since the last renumbering.
// largest[capacity + s] is that block's largest free part (0 once it is
// gone); an inner node holds the maximum of its two children.
struct VariableIndex {
  uint32_t capacity;  // leaves, a power of two
  uint32_t used;      // slots [0, used) have been handed out
  uint16_t* largest;  // nodes 1 .. 2 * capacity - 1
  Block** blocks;     // capacity entries
};
VariableIndex vix;

uint32_t LargestFree(Block* b) {
  uint32_t m = 0;
  for (Header* f = b->freeList; f != nullptr; f = f->nextFree) m = std::max(m, heap::PartSize(f));
  return m;
}

uint32_t RecordedLargest(uint32_t slot) { return vix.largest[vix.capacity + slot]; }

// A larger value raises the nodes above it that were smaller; a smaller one
// changes only the nodes whose maximum the leaf was.
void SetLargest(uint32_t slot, uint32_t value) {
  uint16_t* t = vix.largest;
  uint32_t i = vix.capacity + slot;
  uint16_t old = t[i], v = uint16_t(value);
  t[i] = v;
  if (v > old) {
    for (i /= 2; i >= 1 && t[i] < v; i /= 2) t[i] = v;
    return;
  }
  for (i /= 2; i >= 1 && t[i] == old && old != v; i /= 2) {
    uint16_t m = std::max(t[2 * i], t[2 * i + 1]);
    if (m == old) return;  // another child still holds it
    t[i] = m;
  }
}

// The highest slot below `bound` whose block has a free part of `want`
// bytes or more, or -1: from the leaf left of bound, climb to the nearest
// subtree on the left that holds such a block, then descend to its
// rightmost such leaf.
int32_t Newest(uint32_t bound, uint32_t want) {
  if (bound == 0) return -1;
  uint32_t i = vix.capacity + bound - 1;
  while (vix.largest[i] < want) {
    while (i % 2 == 0) i /= 2;  // a left child: its left neighbour is its parent's
    if (i == 1) return -1;
    --i;
  }
  while (i < vix.capacity) i = vix.largest[2 * i + 1] >= want ? 2 * i + 1 : 2 * i;
  return int32_t(i - vix.capacity);
}

// Makes room for one more slot: renumbers the class 0 blocks from the
// oldest to the newest, doubling the capacity while they would fill half.
// Slots are in creation order already, so the live ones keep their order
// and their recorded largest parts.
[[gnu::noinline]] bool Renumber() {
  VariableIndex old = vix, next = vix;
  uint32_t live = 0;
  for (uint32_t s = 0; s < old.used; ++s) live += old.blocks[s] != nullptr;
  next.capacity = old.capacity ? old.capacity : 256;
  while (2 * live >= next.capacity) next.capacity *= 2;
  if (next.capacity != old.capacity) {
    void* mem = ZRT_gmalloc(next.capacity * (2 * sizeof(uint16_t) + sizeof(Block*)));
    if (mem == nullptr) return false;
    next.largest = static_cast<uint16_t*>(mem);
    next.blocks = reinterpret_cast<Block**>(next.largest + 2 * next.capacity);
  }
  uint32_t n = 0;
  for (uint32_t s = 0; s < old.used; ++s) {  // n <= s: in place, nothing is overwritten early
    if (Block* b = old.blocks[s]) {
      next.largest[next.capacity + n] = old.largest[old.capacity + s];
      next.blocks[n] = b;
      SlotOf(b) = n++;
    }
  }
  next.used = n;
  std::fill(next.largest + next.capacity + n, next.largest + 2 * next.capacity, uint16_t(0));
  for (uint32_t i = next.capacity - 1; i >= 1; --i)
    next.largest[i] = std::max(next.largest[2 * i], next.largest[2 * i + 1]);
  if (next.largest != old.largest && old.largest != nullptr) ZRT_gfree(old.largest);
  vix = next;
  return true;
}

bool RoomForSlot() { return (vix.largest != nullptr && vix.used < vix.capacity) || Renumber(); }

// Rings ---------------------------------------------------------------------

void LinkAfter(Block* at, Block* b) {
  b->prev = at;
  b->next = at->next;
  at->next->prev = b;
  at->next = b;
}

void Unlink(Block* b) {
  b->prev->next = b->next;
  b->next->prev = b->prev;
}

void InitRings() {
  for (uint32_t c = 0; c < heap::kClasses; ++c) {
    for (Block* s : {&freeSentinels[c], &busySentinels[c]}) {
      *s = Block{0, s, s, nullptr, 0, 0, uint8_t(c), 0, nullptr, 0};
    }
    xrMM_f_blocks[c] = &freeSentinels[c];
    xrMM_b_blocks[c] = &busySentinels[c];
  }
  for (uint32_t c = 1; c <= kFixedClasses; ++c) {
    xrMM_parts[c] = partsPerBlock[c] = heap::kPayload / (8 * c);
    reciprocal[c] = uint32_t(0x100000000ull / (8 * c) + 1);
  }
}

// Growth policy: the only way the heap takes memory from the pool. Fails
// against the heap limit (and asks for compaction), against the threshold
// once the allowance is used up (a collection is due), or when the pool
// refuses (compaction, unless the allowance was being spent).
Block* NewBlock(uint32_t cls, uint32_t payload) {
  if (!EnsureSides() || (cls == 0 && !RoomForSlot())) return nullptr;
  uint32_t need = payload + heap::kBlockHeaderBytes;
  uint64_t projected = uint64_t(ZRT_busymem) + need;
  void* chunk;
  if (ZRT_maxmem < projected) {
    xrMM_DoDefrag = 1;
    return nullptr;
  }
  if (xrMM_GCTHRESCNT > 0) {
    xrMM_GCTHRESCNT = int32_t(std::max<int64_t>(int64_t(xrMM_GCTHRESCNT) - need, INT32_MIN));
    chunk = pool::Take(pool::ChunkBytes(need));
  } else if (ZRT_threshold < projected) {
    return nullptr;
  } else if ((chunk = pool::Take(pool::ChunkBytes(need))) == nullptr) {
    xrMM_DoDefrag = 1;
  }
  if (chunk == nullptr) return nullptr;
  auto* b = static_cast<Block*>(chunk);
  *b = Block{payload, nullptr, nullptr, nullptr, 1, 0, uint8_t(cls), payload, nullptr,
             ZRT_BLOCK_MAGIC};
  ZRT_busymem += need;
  LinkAfter(&freeSentinels[cls], b);
  if (cls == 0) {
    SlotOf(b) = vix.used;
    vix.blocks[vix.used++] = b;
  }
  return b;
}

// Free lists ------------------------------------------------------------------

// Makes `next` follow `prev` on b's free list, or head it when prev is NIL.
void SetSuccessor(Block* b, Header* prev, Header* next) {
  if (prev != nullptr) prev->nextFree = next; else b->freeList = next;
}

// Fixed-size parts ----------------------------------------------------------

uint32_t PartIndex(Block* b, Header* h) {
  uint32_t d = heap::Distance(b, h) - heap::kBlockHeaderBytes;
  return uint32_t(uint64_t(d) * reciprocal[b->cls] >> 32);
}

Header* PartAt(Block* b, uint32_t i) {
  return reinterpret_cast<Header*>(heap::Payload(b) + 8 * b->cls * i);
}

uint32_t Highest(uint32_t bits) { return 31 - __builtin_clz(bits); }

// pre: b->freeList != NIL. The part's bit stays set (see FreeBits).
[[gnu::always_inline]] inline Header* TakeFirst(Block* b) {
  Header* h = b->freeList;
  b->freeList = h->nextFree;
  return h;
}

// Whether part i of fixed-size block b is on its free list.
[[gnu::always_inline]] inline bool OnFreeList(Block* b, Header* part, uint32_t i) {
  const FreeBits& f = BitsOf(b);
  bool bit = f.words[i / 32] >> (i % 32) & 1, word = f.nonEmpty >> (i / 32) & 1;
  return bit && word && b->freeList != nullptr && part >= b->freeList;
}

// Clears the bits of parts 0 to end - 1 (all in use: they lie below the
// list's head).
[[gnu::noinline]] void ClearBelow(FreeBits& f, uint32_t end) {
  uint32_t w = end / 32;
  for (uint32_t v = 0; v < w; ++v) f.words[v] = 0;
  f.nonEmpty &= ~((1u << w) - 1);
  if (end % 32 != 0) {
    f.words[w] &= ~((1u << (end % 32)) - 1);
    if (f.words[w] == 0) f.nonEmpty &= ~(1u << w);
  }
}

// Links part i into b's free list behind the nearest free part below it.
// Both neighbours on the list come from the bitmap, so the part below is
// only written, never read. A part below the list's head becomes the head;
// above it, the bits below the head (some stale) cannot be the nearest.
[[gnu::always_inline]] inline void LinkPart(Block* b, Header* part, uint32_t i) {
  FreeBits& f = BitsOf(b);
  uint32_t w = i / 32, bit = 1u << (i % 32);
  if (Header* head = b->freeList; head == nullptr || part < head) {
    ClearBelow(f, head == nullptr ? partsPerBlock[b->cls] : PartIndex(b, head));
    part->nextFree = head;
    b->freeList = part;
    f.words[w] |= bit;
    f.nonEmpty |= 1u << w;
    return;
  }
  uint32_t below = f.words[w] & (bit - 1), above = f.words[w] & ~(bit | (bit - 1));
  uint32_t lowerWords = f.nonEmpty & ((1u << w) - 1);
  uint32_t higherWords = f.nonEmpty & ~((2u << w) - 1);
  Header* prev = nullptr;
  if (below != 0) {
    prev = PartAt(b, 32 * w + Highest(below));
  } else if (lowerWords != 0) {
    uint32_t v = Highest(lowerWords);
    prev = PartAt(b, 32 * v + Highest(f.words[v]));
  }
  Header* next = nullptr;
  if (above != 0) {
    next = PartAt(b, 32 * w + uint32_t(__builtin_ctz(above)));
  } else if (higherWords != 0) {
    uint32_t v = uint32_t(__builtin_ctz(higherWords));
    next = PartAt(b, 32 * v + uint32_t(__builtin_ctz(f.words[v])));
  }
  part->nextFree = next;
  SetSuccessor(b, prev, part);
  f.words[w] |= bit;
  f.nonEmpty |= 1u << w;
}

// Chains every part of a new block into its free list, lowest first. The
// block's memory is usually cold: the lines some way ahead are asked for
// while the loop writes, so that their misses overlap.
[[gnu::noinline]] void ChainParts(Block* b) {
  constexpr uint32_t kAhead = 512;
  uint32_t parts = partsPerBlock[b->cls], size = 8 * b->cls, info = heap::FreeInfo(size);
  char* first = heap::Payload(b);
  char* last = first + size * (parts - 1);
  for (uintptr_t at = uintptr_t(first); at < uintptr_t(first) + kAhead; at += 64) heap::Prefetch(at);
  auto chain = [size, info](char* at) {
    auto* h = reinterpret_cast<Header*>(at);
    h->nextFree = reinterpret_cast<Header*>(at + size);
    h->info = info;
  };
  char* at = first;
  for (; at + kAhead <= last; at += size) {
    heap::Prefetch(uintptr_t(at) + kAhead);
    chain(at);
  }
  for (; at < last; at += size) chain(at);
  reinterpret_cast<Header*>(last)->nextFree = nullptr;
  reinterpret_cast<Header*>(last)->info = info;
  b->freeList = PartAt(b, 0);
  FreeBits& f = BitsOf(b);
  f.nonEmpty = 0;
  for (uint32_t w = 0; w < 15; ++w) {
    uint32_t from = 32 * w;
    f.words[w] = parts >= from + 32 ? ~0u : parts > from ? (1u << (parts - from)) - 1 : 0;
    if (f.words[w] != 0) f.nonEmpty |= 1u << w;
  }
}

[[gnu::noinline]] Block* NewFixedBlock(uint32_t n) {
  Block* b = NewBlock(n, heap::kPayload);
  if (b != nullptr) {
    b->variable = 0;
    ChainParts(b);
    heap::BlockMade(b);
  }
  return b;
}

// xrMM_MakeBusy for a block known to be fixed-size, valid and full.
void MoveToBusyRing(Block* b) {
  Unlink(b);
  LinkAfter(&busySentinels[b->cls], b);
}

[[gnu::always_inline]] inline Header* AllocFixed(uint32_t n, Block*& b) {
  Block* ring = &freeSentinels[n];
  b = ring->next;
  if (b != ring) {
    if (b->magic != ZRT_BLOCK_MAGIC) heap::Raise(109);
    if (b->freeList == nullptr) heap::Raise(106);
  } else if ((b = NewFixedBlock(n)) == nullptr) {
    return nullptr;
  }
  b->free -= 8 * n;
  Header* h = TakeFirst(b);
  if (b->freeList == nullptr) MoveToBusyRing(b);
  else heap::Prefetch(uintptr_t(b->freeList));  // the next part of this class
  return h;
}

// Variable-size parts -------------------------------------------------------

// First fit in one block: a free part of exactly `total` bytes, or one that
// leaves at least 16 bytes behind (a rest of 8 could not hold a header);
// the result is cut from the part's upper end. *from: the size of the free
// part it came from.
Header* TakeVariable(Block* b, uint32_t total, uint32_t* from) {
  for (Header *prev = nullptr, *f = b->freeList; f != nullptr; prev = f, f = f->nextFree) {
    uint32_t size = heap::PartSize(f);
    if (size == total) {
      SetSuccessor(b, prev, f->nextFree);
    } else if (size > total + 8) {
      f->info = heap::FreeInfo(size - total);
      f = reinterpret_cast<Header*>(reinterpret_cast<char*>(f) + size - total);
    } else {
      continue;
    }
    b->free -= total;
    *from = size;
    return f;
  }
  return nullptr;
}

[[gnu::noinline]] Header* NewVariableBlock(uint32_t total, Block*& b) {
  if ((b = NewBlock(0, heap::kPayload)) == nullptr) return nullptr;
  b->free = heap::kPayload - total;
  auto* rest = reinterpret_cast<Header*>(heap::Payload(b));
  rest->nextFree = nullptr;
  rest->info = heap::FreeInfo(b->free);
  b->freeList = rest;
  SetLargest(SlotOf(b), b->free);
  return reinterpret_cast<Header*>(heap::Payload(b) + b->free);
}

// First fit over the class 0 ring, most recent block first. The block's
// largest free part changes only when the part taken was cut from it.
Header* AllocVariable(uint32_t total, Block*& b) {
  for (int32_t s = int32_t(vix.used); (s = Newest(uint32_t(s), total)) >= 0;) {
    b = vix.blocks[s];
    if (b->magic != ZRT_BLOCK_MAGIC) heap::Raise(112);
    uint32_t from;
    if (Header* h = TakeVariable(b, total, &from)) {
      if (from == RecordedLargest(uint32_t(s))) SetLargest(uint32_t(s), LargestFree(b));
      return h;
    }
  }
  return NewVariableBlock(total, b);
}

[[gnu::noinline]] Header* AllocLarge(uint32_t s, uint32_t total, Block*& b) {
  b = NewBlock(heap::kLargeClass, total);
  if (b == nullptr) return nullptr;
  b->variable = 0;
  b->free = s;
  auto* h = reinterpret_cast<Header*>(heap::Payload(b));
  h->info = ZRT_OBJ_LARGE;
  return h;
}

// One attempt at a part for s bytes in block b; the header's info word is
// filled.
[[gnu::always_inline]] inline Header* TryAllocate(uint32_t s, Block*& b) {
  uint32_t total = heap::Align(s);
  if (total > heap::kMaxVariablePart) return AllocLarge(s, total, b);
  Header* h = total / 8 <= kFixedClasses ? AllocFixed(total / 8, b) : AllocVariable(total, b);
  if (h != nullptr)
    h->info = s << ZRT_OBJ_SIZE_SHIFT | heap::Distance(b, h) / 8 << ZRT_OBJ_OFFSET_SHIFT;
  return h;
}

// Returning parts -------------------------------------------------------------

// Merges the part with the free parts that touch it. A block's last part
// in use is only checked: the whole block goes back to the pool.
void FreeVariable(Block* b, Header* h, uint32_t size) {
  Header *prev = nullptr, *next = b->freeList;
  while (next != nullptr && next < h) {
    prev = next;
    next = next->nextFree;
  }
  char* at = reinterpret_cast<char*>(h);
  char* prevEnd = prev ? reinterpret_cast<char*>(prev) + heap::PartSize(prev) : nullptr;
  if ((prev && prevEnd > at) || (next && at + size > reinterpret_cast<char*>(next)))
    heap::Raise(122);  // returned twice, or not a part
  if (b->free + size == heap::kPayload) return;
  bool joinNext = next && at + size == reinterpret_cast<char*>(next);
  uint32_t merged = size + (joinNext ? heap::PartSize(next) : 0);
  Header* after = joinNext ? next->nextFree : next;
  if (prev && prevEnd == at) {
    merged += heap::PartSize(prev);
    h = prev;
  } else {
    SetSuccessor(b, prev, h);
  }
  h->nextFree = after;
  h->info = heap::FreeInfo(merged);
  uint32_t slot = SlotOf(b);
  if (merged > RecordedLargest(slot)) SetLargest(slot, merged);
}

// Takes a returned part's requested size off the counters (`count`), and
// the block back to the pool when that was its last part in use.
// pre: b is a block of classes 0..11.
[[gnu::always_inline]] inline void PartReturned(Block* b, uint32_t size, uint32_t requested,
                                                bool count) {
  if ((b->free += size) == heap::kPayload) heap::ReturnBlock(b);
  if (count) {
    ZRT_usedmem -= requested;
    --ZRT_objects;
  }
}

// The index of part h in fixed-size block b, or -1 when h is not one of
// b's parts with its size. pre: b is a valid fixed-size block.
[[gnu::always_inline]] inline int32_t FixedIndex(Block* b, Header* h, uint32_t info) {
  uint32_t cls = b->cls, d = heap::Distance(b, h) - heap::kBlockHeaderBytes;
  uint32_t i = uint32_t(uint64_t(d) * reciprocal[cls] >> 32);
  bool ok = d == 8 * cls * i && i < partsPerBlock[cls] &&
            heap::Align(info >> ZRT_OBJ_SIZE_SHIFT) == 8 * cls;
  return ok ? int32_t(i) : -1;
}

// A class 0 part, or anything that is not a fixed-size part (assertion 122).
[[gnu::noinline]] void ReturnVariable(Block* b, Header* h, bool count) {
  uint32_t d = heap::Distance(b, h), size = heap::PartSize(h);
  if (b->cls != 0 || !b->variable || d < heap::kBlockHeaderBytes ||
      d + size > heap::kBlockHeaderBytes + heap::kPayload)
    ZRT_ASSERT_F(122);
  uint32_t held = Hold();
  uint32_t requested = heap::RequestedSize(h);
  FreeVariable(b, h, size);
  PartReturned(b, size, requested, count);
  Drop(held);
}

// Returns a part of class 0..11 (xrMM_dealloc); `count` also takes its
// requested size off the counters under the same hold of the mutex.
[[gnu::always_inline]] inline void ReturnPart(Header* h, bool count) {
  Block* b = heap::BlockOf(h);
  if (b->magic != ZRT_BLOCK_MAGIC) ZRT_ASSERT_F(122);
  uint32_t cls = b->cls, info = h->info;
  if (b->variable || cls - 1 >= kFixedClasses) return ReturnVariable(b, h, count);
  int32_t i = FixedIndex(b, h, info);
  if (i < 0) ZRT_ASSERT_F(122);
  uint32_t held = Hold();
  if (OnFreeList(b, h, uint32_t(i))) heap::Raise(122);  // returned twice
  if (b->free + 8 * cls != heap::kPayload) {  // else the block goes back as a whole
    h->info = heap::FreeInfo(8 * cls);
    LinkPart(b, h, uint32_t(i));
  }
  PartReturned(b, 8 * cls, info >> ZRT_OBJ_SIZE_SHIFT, count);
  Drop(held);
}

// Returns a block (xrMM_free_block); `count` as above, for its object.
[[gnu::noinline]] void ReturnLarge(Block* b, bool count) {
  uint32_t held = Hold();
  if (b->cls < heap::kClasses && b == &freeSentinels[b->cls]) heap::Raise(120);
  if (b->cls < heap::kClasses && b == &busySentinels[b->cls]) heap::Raise(121);
  if (b->magic != ZRT_BLOCK_MAGIC) heap::Raise(119);
  if (count) {
    ZRT_usedmem -= b->free;
    --ZRT_objects;
  }
  heap::ReturnBlock(b);
  Drop(held);
}

// Type descriptors ------------------------------------------------------------

uint32_t ptrOffsets[] = {4, ZRT_PL_END};
uint32_t noOffsets[] = {ZRT_PL_END};
const char kEmptyName[] = "";

void MakeBuiltinDescriptors() {
  heap::runtimeModule = ZRT_ModuleDesc{nullptr, nullptr, kEmptyName, nullptr, nullptr, nullptr,
                                       nullptr};
  xrMM_ini_type_desc(&zrt_td_ptr, "$PTR", 5, 4, ptrOffsets);
  xrMM_ini_type_desc(&zrt_td_null, "$NULL", 6, 1, noOffsets);
}

uint32_t PositiveOrNone(int32_t v) { return v > 0 ? uint32_t(v) : 0xFFFFFFFFu; }

}  // namespace

namespace heap {

void Lock() { Hold(); }

void Unlock() { Drop(HeldToken()); }

// Only the collecting thread ends the cycle: another (one the collector
// does not stop) raises as outside a collection.
void Raise(uint32_t code) {
  if (HeldBy(threads::Me()) && collecting) FailCycle(code);
  UnlockAll();
  ZRT_ASSERT_F(code);
}

// A thread that does not hold the heap releases nothing: lockDepth then
// counts another thread's levels.
uint32_t UnlockAll() {
  if (!HeldBy(threads::Me())) return 0;
  uint32_t token = HeldToken();
  uint32_t levels = token == kBiased ? os2::BiasedLevels() : lockDepth;
  for (uint32_t i = 0; i < levels; ++i) Drop(token);
  return levels;
}

void Relock(uint32_t levels) {
  while (levels-- > 0) Lock();
}

// One attempt and, with automatic collection, another after a collection.
// The collection's finalizers run with the heap released (the hook takes
// its levels again), and another thread taking the heap meanwhile revokes
// its bias: `held`, Hold's token, then names the mutex.
// pre: the heap mutex is held.
template <class Attempt>
[[gnu::always_inline]] inline Header* AttemptOrCollect(Attempt attempt, uint32_t& held) {
  Header* h = attempt();
  if (h == nullptr && xrMM_GCAUTO) {
    xrMM_COLLECTOR();
    held = HeldToken();
    h = attempt();
  }
  return h;
}

// Not split by the compiler: its callers are in other modules.
[[gnu::noinline]] Header* Allocate(uint32_t size) {
  if (!ready || size - 1 >= kMaxRequest) return nullptr;
  uint32_t held = Hold();
  Block* b;
  Header* h = AttemptOrCollect([size, &b] { return TryAllocate(size, b); }, held);
  if (h != nullptr) {
    h->td = zrt_td_null;
    h->info |= ZRT_OBJ_EXPLICIT;
    ZRT_usedmem += size;
    ++ZRT_objects;
    Undescribed(b);
  }
  Drop(held);
  return h;
}

[[noreturn, gnu::noinline, gnu::cold]] void NoPart() { ZRT_TRAP_F(ZRT_TRAP_HEAP); }

// Zero-fills the data of a part of class n (2 to 11): one jump into a run
// of stores, 8 bytes each, that ends at the part's end.
[[gnu::always_inline]] inline void ClearData(Header* h, uint32_t n) {
  auto* end = reinterpret_cast<uint64_t*>(h) + n;
  switch (n) {
    case 11: end[-10] = 0; [[fallthrough]];
    case 10: end[-9] = 0; [[fallthrough]];
    case 9: end[-8] = 0; [[fallthrough]];
    case 8: end[-7] = 0; [[fallthrough]];
    case 7: end[-6] = 0; [[fallthrough]];
    case 6: end[-5] = 0; [[fallthrough]];
    case 5: end[-4] = 0; [[fallthrough]];
    case 4: end[-3] = 0; [[fallthrough]];
    case 3: end[-2] = 0; [[fallthrough]];
    case 2: end[-1] = 0;
  }
}

// ZRT_NEW of a fixed-size class with the heap held (Hold's token `held`):
// every case that xrMM_NewSmall (xrMM.S) does not take itself. *p names
// the object before the heap is let go: with automatic collection off, or
// on a thread the collector does not stop, *p may be its only root, and a
// collection that ran between the release and the store would free it.
// pre: p was probed (ProbeTarget).
[[gnu::noinline]] void NewSmallHeld(ZRT_TypeDesc* td, ZRT_ADDRESS* p, uint32_t size,
                                    ZRT_BOOLEAN sys, uint32_t held) {
  uint32_t n = Align(size) / 8, flags = sys ? ZRT_OBJ_SYSTEM : 0;
  Block* b;
  Header* h = AttemptOrCollect([n, &b] { return AllocFixed(n, b); }, held);
  if (h == nullptr) {
    Drop(held);
    NoPart();
  }
  if (td != zrt_td_null) ClearData(h, n);
  h->td = td;
  h->info = size << ZRT_OBJ_SIZE_SHIFT | Distance(b, h) / 8 << ZRT_OBJ_OFFSET_SHIFT | flags;
  ZRT_usedmem += size;
  ++ZRT_objects;
  if ((flags | (8 * n - 8 - size)) != 0) Undescribed(b);
  *p = h + 1;
  Drop(held);
}

Header* TakeFirstFree(Block* b) { return TakeFirst(b); }

void LinkFree(Block* b, Header* part) { LinkPart(b, part, PartIndex(b, part)); }

void FreeExplicit(Header* h) {
  if (h->info & ZRT_OBJ_LARGE) {
    auto* b = reinterpret_cast<Block*>(reinterpret_cast<char*>(h) - kBlockHeaderBytes);
    if (b->magic != ZRT_BLOCK_MAGIC) ZRT_ASSERT_F(101);
    ReturnLarge(b, true);
  } else {
    ReturnPart(h, true);
  }
}

void VariableChanged(Block* b) { SetLargest(SlotOf(b), LargestFree(b)); }

void ReturnBlock(Block* b) {
  uint32_t bytes = b->size + kBlockHeaderBytes;
  Unlink(b);
  ZRT_busymem -= bytes;
  if (b->cls == 0) {
    uint32_t slot = SlotOf(b);
    vix.blocks[slot] = nullptr;
    SetLargest(slot, 0);
  }
  b->magic = 0;  // a stale pointer to it fails every check
  pool::Give(b, pool::ChunkBytes(bytes));
}

// A program that has freed much may grow back up to the threshold; one that
// is still large may grow by a third of the threshold.
void GrantAllowance() {
  if (ZRT_threshold >= ZRT_maxmem) return;
  int64_t allowance = ZRT_threshold / 3;
  if (ZRT_busymem < 2 * allowance) allowance = int64_t(ZRT_threshold) - ZRT_busymem;
  xrMM_GCTHRESCNT = int32_t(std::min<int64_t>(allowance, INT32_MAX));
}

bool ReturnKeptChunks() {
  if (heapMutexRef == nullptr) return false;
  uint32_t held = Hold();
  bool any = pool::ReturnKept();
  Drop(held);
  return any;
}

void Discard() {
  ready = false;
  pool::Abandon();
}

uint32_t RecordedLargestFree(Block* b) { return RecordedLargest(SlotOf(b)); }

bool RecordedFree(Block* b, Header* part) { return OnFreeList(b, part, PartIndex(b, part)); }

}  // namespace heap

extern "C" {

// The ways out of xrMM_NewSmall (xrMM.S), each with its arguments as they
// came: from the start, with nothing held; with one level held through the
// bias; after entering through the bias while it was being revoked (the
// last two after xrMM_NewSmall probed p).
void xrMM_NewSmallSlow(ZRT_TypeDesc* td, ZRT_ADDRESS* p, uint32_t size, ZRT_BOOLEAN sys) {
  if (td == nullptr || td->magic != ZRT_TD_MAGIC) ZRT_ASSERT_F(100);
  if (!ready) heap::NoPart();
  heap::ProbeTarget(p);
  heap::NewSmallHeld(td, p, size, sys, Hold());
}

void xrMM_NewSmallBiased(ZRT_TypeDesc* td, ZRT_ADDRESS* p, uint32_t size, ZRT_BOOLEAN sys) {
  heap::NewSmallHeld(td, p, size, sys, kBiased);
}

void xrMM_NewSmallRevoked(ZRT_TypeDesc* td, ZRT_ADDRESS* p, uint32_t size, ZRT_BOOLEAN sys) {
  LeaveBias();
  heap::NewSmallHeld(td, p, size, sys, Hold());
}

void xrMM_allocate(ZRT_ObjectHeader** hdr, uint32_t size) { *hdr = heap::Allocate(size); }

void xrMM_dealloc(ZRT_ObjectHeader* hdr) { ReturnPart(hdr, false); }

void xrMM_free_block(ZRT_BlockHeader* block) { ReturnLarge(block, false); }

void xrMM_MakeBusy(ZRT_BlockHeader* b) {
  if (b->magic != ZRT_BLOCK_MAGIC) heap::Raise(101);
  if (b->freeList != nullptr) heap::Raise(102);
  Unlink(b);
  LinkAfter(xrMM_b_blocks[b->cls], b);
}

void xrMM_MakeFree(ZRT_BlockHeader* b) {
  if (b->magic != ZRT_BLOCK_MAGIC) heap::Raise(103);
  if (b->freeList == nullptr) heap::Raise(104);
  Unlink(b);
  LinkAfter(xrMM_f_blocks[b->cls], b);
}

uint32_t xrMM_Align(uint32_t size) { return heap::Align(size); }

void xrMM_SetNil(ZRT_ADDRESS p, uint32_t length) { std::memset(p, 0, length); }

void xrMM_SetGap(ZRT_ADDRESS p) {
  auto* w = static_cast<uint32_t*>(p);
  for (int i = 0; i < 32; ++i) w[i] = 0x84761853u;
}

uint32_t xrMM_DynarrDescSize(uint32_t n) { return 8 * n + 8; }

// Words: 0 the elements; 8i - 4 the length L(n-i) (innermost first); 8i
// the bytes of one element of dimension n-1-i. A product past 32 bits
// saturates, so that no allocation of that size can succeed.
void ZRT_InitDesc(ZRT_ADDRESS desc, uint32_t* size, const uint32_t* lens, uint32_t n) {
  if (n == 0) ZRT_TRAP_F(ZRT_rangeException);
  auto* w = static_cast<uint32_t*>(desc);
  w[2 * n - 1] = lens[0];
  for (uint32_t k = 1; k < n; ++k) {
    *size = heap::SaturatingProduct(*size, lens[n - k]);
    w[2 * k] = *size;
    w[2 * (n - k) - 1] = lens[k];
  }
  *size = heap::SaturatingProduct(*size, lens[0]);
}

// The descriptor and its name are pool chunks without object headers and
// are never freed. The heap mutex guards the kernel module's type list.
void xrMM_ini_type_desc(ZRT_TypeDesc** td, const char* name, uint32_t nameLength, uint32_t size,
                        uint32_t* offsets) {
  if (heapMutexRef == nullptr) ZRT_TRAP_F(ZRT_TRAP_HEAP);  // no heap, so no pool
  uint32_t n = 0;
  while (n < nameLength && n < 10000 && name[n] != '\0') ++n;
  uint32_t held = Hold();
  auto* d = static_cast<ZRT_TypeDesc*>(ZRT_malloc(sizeof(ZRT_TypeDesc)));
  auto* copy = static_cast<char*>(d != nullptr ? ZRT_malloc(n + 1) : nullptr);
  if (copy == nullptr) {
    if (d != nullptr) ZRT_free(d, sizeof(ZRT_TypeDesc));
    Drop(held);
    ZRT_TRAP_F(ZRT_TRAP_HEAP);
  }
  std::memcpy(copy, name, n);
  copy[n] = '\0';
  std::memset(d, 0, sizeof *d);
  d->size = size;
  d->name = copy;
  d->module = &heap::runtimeModule;
  d->offsets = offsets;
  d->self = d;
  d->magic = ZRT_TD_MAGIC;
  d->next = heap::runtimeModule.types;
  heap::runtimeModule.types = d;
  *td = d;
  Drop(held);
}

void ZRT_GC_INIT(ZRT_BOOLEAN gcAuto, int32_t threshold, int32_t heapLimit) {
  if (ready) return ZRT_GC_INCREASE(gcAuto, threshold, heapLimit);
  ZRT_InitHeap(heapLimit, 0);
  ZRT_NewMutex(&heapMutex);
  heapMutexRef = threads::FindMutex(heapMutex);
  lockDepth = 0;
  ZRT_threshold = PositiveOrNone(threshold);
  ZRT_maxmem = PositiveOrNone(heapLimit);
  xrMM_O2MM_init = 0;
  xrMM_COLLECTOR = Nothing;
  xrMM_DoDefrag = 0;
  xrMM_GCAUTO = gcAuto;
  xrMM_GCTHRESCNT = 0;
  ZRT_MODULES = nullptr;
  MakeBuiltinDescriptors();
  InitRings();
  vix = VariableIndex{};
  ZRT_busymem = ZRT_usedmem = ZRT_objects = 0;
  slots = nullptr;
  ready = true;
}

void ZRT_GC_INCREASE(ZRT_BOOLEAN gcAuto, int32_t threshold, int32_t heapLimit) {
  if (!ready) return;
  heap::Lock();
  ZRT_threshold = threshold > 0 ? std::max(ZRT_threshold, uint32_t(threshold)) : 0xFFFFFFFFu;
  xrMM_GCAUTO = xrMM_GCAUTO || gcAuto;
  if (heapLimit > 0 && uint32_t(heapLimit) > ZRT_maxmem) {
    ZRT_maxmem = uint32_t(heapLimit);
    ZRT_InitHeap(heapLimit, 1);
  }
  heap::Unlock();
}

void ZRT_COLLECT(void) {
  heap::Lock();
  xrMM_COLLECTOR();
  heap::Unlock();
}

void xrMM_BEGIN(void) { kernel::EnterBody(oncexrMM); }

}  // extern "C"
