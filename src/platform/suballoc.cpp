// Suballocation pools over reserved memory objects.
//
// A pool starts with its control record (kSubPoolHeader bytes); the rest is
// cut into chunks. The free ranges are nodes of a treap ordered by address,
// each subtree knowing its longest range, so that first fit (the lowest
// range that holds the request) and the neighbours of a returned range are
// found in O(log ranges) without touching the free memory itself: the nodes
// live in pages of their own, and free pages of a sparse pool can therefore
// be given back to the system.
//
// Sparse pools keep one bit per page (set = committed). A chunk handed out
// commits the pages it touches that are not yet committed. Small holes
// between live chunks keep their pages, so that a chunk freed and taken
// again costs no system call. Pages wholly inside a free range of at least
// kReleaseRun bytes are *idle*: they stay committed too, up to a budget of
// kIdlePages or a thirty-second of the committed pages, whichever is more; past
// it, idle pages are released from the highest address down (first fit
// takes the low ones first) until half the budget is left, so memory that
// is freed and soon taken again is not released and committed each time.
// Invariant: idlePages >= the idle pages there are, and right after a trim
// it is their number.
#include <atomic>
#include <new>
#include <sched.h>

#include "platform/memory.h"
#include "platform/threads.h"

namespace os2 {

namespace {

constexpr uint32_t kPoolMagic = 0x53554250;  // "SUBP"
constexpr ULONG kGrain = 8;
constexpr ULONG kReleaseRun = 64 * 1024;
constexpr ULONG kIdlePages = 64;

// Free range [start, start + length). largest = max length in its subtree.
struct Node {
  uintptr_t start;
  ULONG length;
  ULONG largest;
  Node* left;
  Node* right;
  uint32_t priority;
  uintptr_t end() const { return start + length; }
};

struct Pool {
  uint32_t magic;
  ULONG size;           // bytes of the pool, control record included
  ULONG flags;          // DOSSUB_SPARSE_OBJ | DOSSUB_SERIALIZE
  uintptr_t limit;      // end of the memory object: the pool may grow to here
  uintptr_t firstPage;  // address of the page holding the control record
  Node* root;
  Node* spare;          // recycled nodes, linked through right
  uint32_t* committed;  // sparse pools: bit i = page firstPage + i * 4096 committed
  ULONG committedPages; // bits set in committed
  ULONG idlePages;      // see the invariant above
  uint32_t seed;
  std::atomic_flag busy;
};
static_assert(sizeof(Pool) <= kSubPoolHeader, "control record fits its header");

// Holds the pool's lock for a serialised pool. The holder is not suspended
// meanwhile: a collection that stopped it there could not return blocks.
struct Guard {
  Pool* p;
  explicit Guard(Pool* pool) : p(pool) {
    if (!(p->flags & DOSSUB_SERIALIZE)) return;
    HoldSuspension();
    while (p->busy.test_and_set(std::memory_order_acquire)) sched_yield();
  }
  ~Guard() {
    if (!(p->flags & DOSSUB_SERIALIZE)) return;
    p->busy.clear(std::memory_order_release);
    ReleaseSuspension();
  }
};

Pool* PoolAt(PVOID pool) {
  auto* p = static_cast<Pool*>(pool);
  if (reinterpret_cast<uintptr_t>(pool) % kGrain != 0 || p->magic != kPoolMagic) return nullptr;
  return p;
}

uintptr_t ChunksStart(const Pool* p) { return reinterpret_cast<uintptr_t>(p) + kSubPoolHeader; }
uintptr_t PoolEnd(const Pool* p) { return reinterpret_cast<uintptr_t>(p) + p->size; }

// Treap ------------------------------------------------------------------

ULONG Largest(const Node* n) { return n ? n->largest : 0; }

void Update(Node* n) {
  ULONG m = n->length;
  if (Largest(n->left) > m) m = Largest(n->left);
  if (Largest(n->right) > m) m = Largest(n->right);
  n->largest = m;
}

uint32_t NextPriority(Pool* p) {
  uint32_t x = p->seed;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return p->seed = x;
}

// Splits t into the nodes below key (l) and the others (r).
void Split(Node* t, uintptr_t key, Node*& l, Node*& r) {
  if (!t) {
    l = r = nullptr;
  } else if (t->start < key) {
    Split(t->right, key, t->right, r);
    l = t;
    Update(t);
  } else {
    Split(t->left, key, l, t->left);
    r = t;
    Update(t);
  }
}

// pre: every key of l is below every key of r.
Node* Merge(Node* l, Node* r) {
  if (!l || !r) return l ? l : r;
  if (l->priority > r->priority) {
    l->right = Merge(l->right, r);
    Update(l);
    return l;
  }
  r->left = Merge(l, r->left);
  Update(r);
  return r;
}

// The links passed from the root down to a node, so that the maxima can be
// refreshed bottom-up. A path deeper than kMax (never seen with random
// priorities) is not recorded; the whole tree is refreshed instead.
struct Path {
  static constexpr int kMax = 128;
  Node** links[kMax];
  int depth = 0;
  bool overflow = false;
  void Push(Node** link) {
    if (depth < kMax) links[depth++] = link; else overflow = true;
  }
};

ULONG RefreshAll(Node* t) {
  if (!t) return 0;
  ULONG m = t->length, l = RefreshAll(t->left), r = RefreshAll(t->right);
  return t->largest = m > l ? (m > r ? m : r) : (l > r ? l : r);
}

// Recomputes the maxima along the path, deepest first, stopping where a
// maximum does not change.
void Refresh(Node* root, const Path& path) {
  if (path.overflow) {
    RefreshAll(root);
    return;
  }
  for (int i = path.depth - 1; i >= 0; --i) {
    Node* n = *path.links[i];
    if (!n) continue;
    ULONG old = n->largest;
    Update(n);
    if (n->largest == old && i < path.depth - 1) return;
  }
}

void Insert(Node*& root, Node* n) {
  Node** link = &root;
  while (*link && (*link)->priority >= n->priority) {
    Node* t = *link;
    if (t->largest < n->length) t->largest = n->length;  // n joins this subtree
    link = n->start < t->start ? &t->left : &t->right;
  }
  Split(*link, n->start, n->left, n->right);
  Update(n);
  *link = n;
}

// pre: a node with this start is in the tree.
void Erase(Node*& root, uintptr_t start) {
  Path path;
  Node** link = &root;
  while ((*link)->start != start) {
    path.Push(link);
    link = start < (*link)->start ? &(*link)->left : &(*link)->right;
  }
  *link = Merge((*link)->left, (*link)->right);
  path.Push(link);
  Refresh(root, path);
}

// Carves cb bytes off the low end of the lowest range that holds them.
// pre: Largest(root) >= cb.
uintptr_t Carve(Pool* p, ULONG cb) {
  Path path;
  Node** link = &p->root;
  for (;;) {
    path.Push(link);
    Node* n = *link;
    if (Largest(n->left) >= cb) link = &n->left;
    else if (n->length >= cb) break;
    else link = &n->right;
  }
  Node* n = *link;
  uintptr_t at = n->start;
  n->start += cb;
  n->length -= cb;
  if (n->length == 0) {
    *link = Merge(n->left, n->right);
    n->right = p->spare;
    p->spare = n;
  }
  Refresh(p->root, path);
  return at;
}

// The free ranges closest below and at-or-above addr.
void Neighbours(Node* t, uintptr_t addr, Node*& below, Node*& above) {
  below = above = nullptr;
  while (t) {
    if (t->start < addr) {
      below = t;
      t = t->right;
    } else {
      above = t;
      t = t->left;
    }
  }
}

Node* NewNode(Pool* p) {
  if (!p->spare) {
    PVOID page;
    if (DosAllocMem(&page, kPageSize, PAG_READ | PAG_WRITE | PAG_COMMIT) != NO_ERROR) return nullptr;
    auto* nodes = static_cast<Node*>(page);
    for (ULONG i = 0; i < kPageSize / sizeof(Node); ++i) {
      nodes[i].right = p->spare;
      p->spare = &nodes[i];
    }
  }
  Node* n = p->spare;
  p->spare = n->right;
  n->priority = NextPriority(p);
  return n;
}

// Pages of a sparse pool ---------------------------------------------------

bool Committed(const Pool* p, ULONG i) { return p->committed[i / 32] >> (i % 32) & 1; }

void SetBits(Pool* p, ULONG from, ULONG to, bool value) {
  for (ULONG i = from; i < to; ++i) {
    uint32_t& word = p->committed[i / 32];
    uint32_t bit = 1u << (i % 32);
    if (bool(word & bit) == value) continue;
    word ^= bit;
    p->committedPages += value ? 1 : ULONG(-1);
  }
}

// Bits set in w, without the library call the 32-bit target makes of it.
ULONG BitCount(uint32_t w) {
  w -= (w >> 1) & 0x55555555u;
  w = (w & 0x33333333u) + ((w >> 2) & 0x33333333u);
  return ((w + (w >> 4)) & 0x0F0F0F0Fu) * 0x01010101u >> 24;
}

// Committed pages in [from, to).
ULONG CountCommitted(const Pool* p, ULONG from, ULONG to) {
  ULONG n = 0;
  for (ULONG i = from; i < to;) {
    if (i % 32 == 0 && to - i >= 32) {
      n += BitCount(p->committed[i / 32]);
      i += 32;
    } else {
      n += Committed(p, i++);
    }
  }
  return n;
}

// First page in [i, end) whose bit is `value`; end when there is none.
ULONG NextWith(const Pool* p, ULONG i, ULONG end, bool value) {
  while (i < end) {
    uint32_t word = p->committed[i / 32];
    if (i % 32 == 0 && word == (value ? 0u : ~0u)) {
      i += 32;
      continue;
    }
    if (Committed(p, i) == value) return i;
    ++i;
  }
  return end;
}

PVOID PageAddress(const Pool* p, ULONG i) {
  return reinterpret_cast<PVOID>(p->firstPage + uintptr_t(i) * kPageSize);
}

// Commits, or releases, every page of [from, to) not yet in that state.
APIRET SetPages(Pool* p, ULONG from, ULONG to, bool commit) {
  for (ULONG i = NextWith(p, from, to, !commit); i < to; i = NextWith(p, i, to, !commit)) {
    ULONG j = NextWith(p, i, to, commit);
    APIRET rc = DosSetMem(PageAddress(p, i), (j - i) * kPageSize,
                          commit ? PAG_COMMIT | PAG_DEFAULT : PAG_DECOMMIT);
    if (rc != NO_ERROR) return rc;
    SetBits(p, i, j, commit);
    i = j;
  }
  return NO_ERROR;
}

ULONG PageBelow(const Pool* p, uintptr_t a) { return ULONG((a - p->firstPage) / kPageSize); }
ULONG PageAbove(const Pool* p, uintptr_t a) { return ULONG((a - p->firstPage + kPageSize - 1) / kPageSize); }

APIRET CommitChunk(Pool* p, uintptr_t at, ULONG cb) {
  return SetPages(p, PageBelow(p, at), PageAbove(p, at + cb), true);
}

// Idle pages ---------------------------------------------------------------

ULONG IdleBudget(const Pool* p) {
  return p->committedPages / 32 > kIdlePages ? p->committedPages / 32 : kIdlePages;
}

ULONG InnerFrom(const Pool* p, const Node* n) { return PageAbove(p, n->start); }
ULONG InnerTo(const Pool* p, const Node* n) { return PageBelow(p, n->end()); }

// The idle pages of the ranges in subtree t.
ULONG CountIdle(const Pool* p, const Node* t) {
  if (!t || t->largest < kReleaseRun) return 0;
  ULONG n = CountIdle(p, t->left) + CountIdle(p, t->right);
  if (t->length >= kReleaseRun && InnerFrom(p, t) < InnerTo(p, t))
    n += CountCommitted(p, InnerFrom(p, t), InnerTo(p, t));
  return n;
}

// Releases up to `excess` idle pages of subtree t, highest first; returns
// how many of excess are left.
ULONG ReleaseFromTop(Pool* p, const Node* t, ULONG excess) {
  if (!t || excess == 0 || t->largest < kReleaseRun) return excess;
  excess = ReleaseFromTop(p, t->right, excess);
  ULONG from = InnerFrom(p, t), to = InnerTo(p, t), j = to, n = 0;
  if (excess > 0 && t->length >= kReleaseRun && from < to) {
    while (j > from && n < excess) {
      if (j % 32 == 0 && j - from >= 32 && p->committed[j / 32 - 1] == 0) j -= 32;
      else n += Committed(p, --j);
    }
    if (SetPages(p, j, to, false) == NO_ERROR) excess -= n;  // a refusal keeps the pages
  }
  return ReleaseFromTop(p, t->left, excess);
}

// Brings the idle pages down to half the budget once they passed it.
void Trim(Pool* p) {
  ULONG idle = CountIdle(p, p->root), budget = IdleBudget(p);
  ULONG excess = idle > budget ? idle - budget / 2 : 0;
  p->idlePages = idle - (excess - ReleaseFromTop(p, p->root, excess));
}

// After [addr, addr + cb) joined the free range `run`: the pages that now
// lie wholly in a range of kReleaseRun bytes or more and did not before
// are idle. A neighbour that was that long already had its inner pages
// counted.
void CountAfterFree(Pool* p, const Node* run, uintptr_t addr, ULONG cb, ULONG belowLength,
                    ULONG aboveLength) {
  if (run->length < kReleaseRun) return;
  ULONG from = InnerFrom(p, run), to = InnerTo(p, run);
  if (belowLength >= kReleaseRun && PageBelow(p, addr) > from) from = PageBelow(p, addr);
  if (aboveLength >= kReleaseRun && PageAbove(p, addr + cb) < to) to = PageAbove(p, addr + cb);
  if (from >= to) return;
  p->idlePages += CountCommitted(p, from, to);
  if (p->idlePages > IdleBudget(p)) Trim(p);
}

// After n grew without changing its place in the order: raises the maxima
// on the path from the root down to n.
void Grown(Node* t, const Node* n) {
  for (;;) {
    if (t->largest < n->length) t->largest = n->length;
    if (t == n) return;
    t = n->start < t->start ? t->left : t->right;
  }
}

// Returns [addr, addr + cb) to the free ranges, merging with the ranges it
// touches; a merge only grows a range in place. pre: the range lies inside
// the chunk area, cb is a multiple of 8.
APIRET FreeRange(Pool* p, uintptr_t addr, ULONG cb) {
  Node *below, *above;
  Neighbours(p->root, addr, below, above);
  if ((below && below->end() > addr) || (above && above->start < addr + cb))
    return ERROR_DOSSUB_OVERLAP;
  bool joinBelow = below && below->end() == addr, joinAbove = above && above->start == addr + cb;
  ULONG belowLength = joinBelow ? below->length : 0, aboveLength = joinAbove ? above->length : 0;
  Node* run;
  if (joinBelow) {
    if (joinAbove) {
      Erase(p->root, above->start);
      above->right = p->spare;
      p->spare = above;
    }
    run = below;
    run->length += cb + aboveLength;
    Grown(p->root, run);
  } else if (joinAbove) {
    run = above;
    run->start = addr;  // no range starts between addr and the old start
    run->length += cb;
    Grown(p->root, run);
  } else {
    if (!(run = NewNode(p))) return ERROR_NOT_ENOUGH_MEMORY;
    run->start = addr;
    run->length = cb;
    Insert(p->root, run);
  }
  if (p->flags & DOSSUB_SPARSE_OBJ) CountAfterFree(p, run, addr, cb, belowLength, aboveLength);
  return NO_ERROR;
}

// End of the memory object holding addr, or 0 when addr is in none.
uintptr_t ObjectEnd(uintptr_t addr) {
  uintptr_t a = addr;
  for (;;) {
    ULONG cb = 0, flags = 0;
    if (DosQueryMem(reinterpret_cast<PVOID>(a), &cb, &flags) != NO_ERROR) break;
    if (a != addr && (flags & PAG_BASE)) break;
    a += cb;
  }
  return a == addr ? 0 : a;
}

APIRET MakePool(PVOID pool, ULONG flags, ULONG cb) {
  auto base = reinterpret_cast<uintptr_t>(pool);
  uintptr_t limit = ObjectEnd(base);
  if (limit == 0 || base % kGrain != 0 || cb > limit - base) return ERROR_INVALID_PARAMETER;
  uintptr_t firstPage = base - base % kPageSize;
  uint32_t* bits = nullptr;
  if (flags & DOSSUB_SPARSE_OBJ) {
    ULONG pages = ULONG((limit - firstPage) / kPageSize);
    PVOID map;
    if (DosAllocMem(&map, (pages + 31) / 32 * 4, PAG_READ | PAG_WRITE | PAG_COMMIT) != NO_ERROR)
      return ERROR_NOT_ENOUGH_MEMORY;
    bits = static_cast<uint32_t*>(map);
    APIRET rc = DosSetMem(pool, kSubPoolHeader, PAG_COMMIT | PAG_DEFAULT);
    if (rc != NO_ERROR) {
      DosFreeMem(map);
      return rc;
    }
  }
  auto* p = new (pool) Pool;
  p->size = cb;
  p->flags = flags & (DOSSUB_SPARSE_OBJ | DOSSUB_SERIALIZE);
  p->limit = limit;
  p->firstPage = firstPage;
  p->root = p->spare = nullptr;
  p->committed = bits;
  p->committedPages = p->idlePages = 0;
  p->seed = uint32_t(base) | 1u;
  p->busy.clear();
  p->magic = kPoolMagic;
  if (bits) SetBits(p, 0, PageAbove(p, base + kSubPoolHeader), true);
  return FreeRange(p, ChunksStart(p), cb - kSubPoolHeader);
}

APIRET GrowPool(PVOID pool, ULONG cb) {
  Pool* p = PoolAt(pool);
  if (!p) return ERROR_INVALID_PARAMETER;
  Guard guard(p);
  if (cb < p->size) return ERROR_DOSSUB_BADSIZE;
  if (cb > p->limit - reinterpret_cast<uintptr_t>(p)) return ERROR_INVALID_PARAMETER;
  if (cb == p->size) return NO_ERROR;
  uintptr_t oldEnd = PoolEnd(p);
  p->size = cb;
  APIRET rc = FreeRange(p, oldEnd, ULONG(PoolEnd(p) - oldEnd));
  if (rc != NO_ERROR) p->size = ULONG(oldEnd - reinterpret_cast<uintptr_t>(p));
  return rc;
}

}  // namespace

APIRET DosSubSetMem(PVOID pool, ULONG flags, ULONG cb) {
  constexpr ULONG known = DOSSUB_INIT | DOSSUB_GROW | DOSSUB_SPARSE_OBJ | DOSSUB_SERIALIZE;
  if ((flags & ~known) || !(flags & (DOSSUB_INIT | DOSSUB_GROW)) ||
      (flags & DOSSUB_INIT && flags & DOSSUB_GROW))
    return ERROR_DOSSUB_BADFLAG;
  cb -= cb % kGrain;
  if (flags & DOSSUB_GROW) return GrowPool(pool, cb);
  if (cb < kSubPoolHeader + kGrain) return ERROR_DOSSUB_BADSIZE;
  return MakePool(pool, flags, cb);
}

APIRET DosSubAllocMem(PVOID pool, PVOID* chunk, ULONG cb) {
  Pool* p = PoolAt(pool);
  if (!p) return ERROR_INVALID_PARAMETER;
  if (cb == 0) return ERROR_DOSSUB_BADSIZE;
  if (cb > ~ULONG(0) - (kGrain - 1)) return ERROR_DOSSUB_NOMEM;
  cb = (cb + kGrain - 1) & ~(kGrain - 1);
  Guard guard(p);
  if (Largest(p->root) < cb) return ERROR_DOSSUB_NOMEM;
  uintptr_t at = Carve(p, cb);
  if ((p->flags & DOSSUB_SPARSE_OBJ) && CommitChunk(p, at, cb) != NO_ERROR) {
    ReleaseFromTop(p, p->root, ~ULONG(0));  // idle pages may be what the system lacks
    p->idlePages = CountIdle(p, p->root);    // those it refused to take back stay counted
    if (CommitChunk(p, at, cb) != NO_ERROR) {
      FreeRange(p, at, cb);  // joins the range it came from: needs no node
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  *chunk = reinterpret_cast<PVOID>(at);
  return NO_ERROR;
}

APIRET DosSubFreeMem(PVOID pool, PVOID chunk, ULONG cb) {
  Pool* p = PoolAt(pool);
  if (!p) return ERROR_INVALID_PARAMETER;
  auto a = reinterpret_cast<uintptr_t>(chunk);
  if (cb == 0) return ERROR_DOSSUB_BADSIZE;
  if (cb > ~ULONG(0) - (kGrain - 1)) return ERROR_INVALID_PARAMETER;
  cb = (cb + kGrain - 1) & ~(kGrain - 1);
  Guard guard(p);
  if (a % kGrain != 0 || a < ChunksStart(p) || a > PoolEnd(p) || cb > PoolEnd(p) - a)
    return ERROR_INVALID_PARAMETER;
  return FreeRange(p, a, cb);
}

}  // namespace os2
