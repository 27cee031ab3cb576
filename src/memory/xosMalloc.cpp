// xosMalloc: memory from the OS. The pool is one reserved memory object made
// a sparse, serialised suballocation pool: ZRT_malloc and ZRT_free take and
// return chunks of it, committing and releasing pages as they go; it is the
// only memory the heap grows into. ZRT_gmalloc blocks are committed
// read/write objects of their own, outside the pool and never counted by the
// heap: module registration, call history and thread records use them.
//
// The heap takes and returns its blocks through pool::Take and pool::Give,
// which keep recently returned 4096-byte chunks (the blocks of classes 0 to
// 11) committed on a list, newest first, linked through their first word: a
// kept chunk is handed out again for the next such block. Outside a cycle
// the list holds at most the bound the collector sets after each one (the
// allowance: what the heap may take before the next), so that the blocks a
// sweep empties are not released and committed again before the program
// reuses them. Large blocks' chunks of 2 to 8 pages are kept a few per size
// in rings, newest last, for the next large blocks of as many pages. Chunks
// that Take carves anew start on a cache line where the pool has room for
// that.
#include "kernel/body.h"
#include "memory/heap.h"
#include "memory/pool.h"
#include "platform/memory.h"
#include "qub230m/memory.h"

namespace pool {

char* base;
uint32_t reserved;
bool pages;
bool tryPages = true;

}  // namespace pool

namespace {

constexpr uint32_t kDefaultPool = 4194304;
constexpr os2::ULONG kCreate = os2::DOSSUB_INIT | os2::DOSSUB_SPARSE_OBJ | os2::DOSSUB_SERIALIZE;
constexpr os2::ULONG kGrow = os2::DOSSUB_GROW | os2::DOSSUB_SPARSE_OBJ | os2::DOSSUB_SERIALIZE;

uint8_t oncexosMalloc;

void* Suballocate(uint32_t size) {
  os2::PVOID p;
  if (pool::base == nullptr || os2::DosSubAllocMem(pool::base, &p, size) != 0) return nullptr;
  return p;
}

void Release(void* chunk, uint32_t size) {
  if (pool::base != nullptr) os2::DosSubFreeMem(pool::base, chunk, size);
}

// 4096-byte chunks kept back by Give. Invariant: count chunks are on the
// list from head; count <= limit outside a cycle.
constexpr uint32_t kBlockChunk = 4096;
constexpr uint32_t kKeptAtLeast = 32;
struct Kept {
  void* head;
  uint32_t count, limit;
};
Kept kept{nullptr, 0, kKeptAtLeast};

void* PopKept() {
  void* chunk = kept.head;
  kept.head = *static_cast<void**>(chunk);
  --kept.count;
  return chunk;
}

void TrimKept() {
  while (kept.count > kept.limit) Release(PopKept(), kBlockChunk);
}

// Chunks of k pages (2 to 8) kept back by Give, in ring k; the newest is at
// (first + count - 1) % kSlots.
constexpr uint32_t kMostPages = 8;
constexpr uint32_t kSlots = 8;
constexpr uint32_t kCapacity[kMostPages + 1] = {0, 0, 4, 3, 2, 1, 1, 1, 1};
struct Ring {
  uint32_t first, count;
  void* chunks[kSlots];
};
Ring rings[kMostPages + 1];

// The ring for chunks of `bytes`, or NIL when they are not kept.
Ring* RingFor(uint32_t bytes) {
  uint32_t n = bytes / pool::kPage;
  return bytes % pool::kPage == 0 && n >= 2 && n <= kMostPages ? &rings[n] : nullptr;
}

bool ReturnRings() {
  bool any = false;
  for (uint32_t n = 2; n <= kMostPages; ++n) {
    Ring& r = rings[n];
    any |= r.count > 0;
    for (; r.count > 0; --r.count, r.first = (r.first + 1) % kSlots)
      Release(r.chunks[r.first], n * pool::kPage);
  }
  return any;
}

void KeepInRing(Ring& r, void* chunk, uint32_t bytes) {
  if (r.count == kCapacity[bytes / pool::kPage]) {
    Release(r.chunks[r.first], bytes);
    r.first = (r.first + 1) % kSlots;
    --r.count;
  }
  r.chunks[(r.first + r.count) % kSlots] = chunk;
  ++r.count;
}

// Cuts `bytes` starting on a cache line out of a chunk of `have` bytes,
// returning the rest at once; NIL (with everything returned) when they do
// not fit.
char* CutAtLine(char* chunk, uint32_t have, uint32_t bytes) {
  if (chunk == nullptr) return nullptr;
  uint32_t head = uint32_t(-reinterpret_cast<uintptr_t>(chunk)) % pool::kLine;
  if (head > have - bytes) {
    Release(chunk, have);
    return nullptr;
  }
  if (head != 0) Release(chunk, head);
  if (head + bytes < have) Release(chunk + head + bytes, have - head - bytes);
  return chunk + head;
}

// A chunk of `bytes` that starts on a cache line, so that a block's header
// lies in one line, if the pool has room for that. When first fit gives one
// that does not, the request is made again for as much more as reaches the
// next line, which usually lands in the same free range, then for a line
// more, and only then is the first chunk taken as it was.
void* Aligned(uint32_t bytes) {
  auto* chunk = static_cast<char*>(Suballocate(bytes));
  uint32_t pad = uint32_t(-reinterpret_cast<uintptr_t>(chunk)) % pool::kLine;
  uint32_t slack = pool::kLine - 8;
  if (chunk == nullptr || pad == 0 || bytes > 0xFFFFFFFFu - slack) return chunk;
  Release(chunk, bytes);
  if (char* c = CutAtLine(static_cast<char*>(Suballocate(bytes + pad)), bytes + pad, bytes)) return c;
  if (char* c = CutAtLine(static_cast<char*>(Suballocate(bytes + slack)), bytes + slack, bytes))
    return c;
  return Suballocate(bytes);
}

// Reserves the pool's range: room for blocks of whole pages where the
// address space has it, else for blocks of whole lines.
uint32_t Reserve(uint32_t limit, os2::PVOID* p, uint32_t* bytes) {
  uint32_t rc = os2::ERROR_NOT_ENOUGH_MEMORY;
  for (int pages = pool::tryPages ? 1 : 0; pages >= 0; --pages) {
    uint64_t want = pool::Bytes(limit, pages != 0);
    if (want > 0xFFFFFFFFu) continue;
    *bytes = uint32_t(want);
    rc = os2::DosAllocMem(p, *bytes, os2::PAG_READ | os2::PAG_WRITE);
    if (rc == 0) {
      pool::pages = pages != 0;
      return 0;
    }
  }
  return rc;
}

// Result: 0 or the OS/2 code; on failure there is no pool.
uint32_t CreatePool(int32_t size) {
  pool::base = nullptr;
  os2::PVOID p;
  uint32_t bytes;
  uint32_t rc = Reserve(size <= 0 ? kDefaultPool : uint32_t(size), &p, &bytes);
  if (rc != 0) return rc;
  rc = os2::DosSubSetMem(p, kCreate, bytes);
  if (rc != 0) {
    os2::DosFreeMem(p);
    return rc;
  }
  pool::base = static_cast<char*>(p);
  pool::reserved = bytes;
  kept = Kept{nullptr, 0, kKeptAtLeast};  // chunks of an earlier pool are abandoned with it
  for (Ring& r : rings) r = Ring{};
  return 0;
}

}  // namespace

extern "C" {

// A growth the reservation cannot hold fails and leaves the pool as it was:
// chunks keep coming from the old size. There is one pool: a second
// creation is refused and changes nothing, since the heap's blocks and side
// records belong to the first.
uint32_t ZRT_InitHeap(int32_t size, ZRT_BOOLEAN grow) {
  if (!grow) return pool::base == nullptr ? CreatePool(size) : os2::ERROR_INVALID_FUNCTION;
  if (pool::base == nullptr) return os2::ERROR_INVALID_PARAMETER;
  uint64_t bytes = pool::Bytes(uint32_t(size), pool::pages);
  if (bytes > 0xFFFFFFFFu) return os2::ERROR_INVALID_PARAMETER;
  return os2::DosSubSetMem(pool::base, kGrow, uint32_t(bytes));
}

// A refusal is tried once more after the chunks the heap keeps went back.
ZRT_ADDRESS ZRT_malloc(uint32_t size) {
  void* chunk = Suballocate(size);
  if (chunk == nullptr && heap::ReturnKeptChunks()) chunk = Suballocate(size);
  return chunk;
}

void ZRT_free(ZRT_ADDRESS chunk, uint32_t size) { Release(chunk, size); }

ZRT_ADDRESS ZRT_gmalloc(uint32_t size) {
  os2::PVOID p;
  if (os2::DosAllocMem(&p, size, os2::PAG_READ | os2::PAG_WRITE | os2::PAG_COMMIT) != 0)
    return nullptr;
  return p;
}

void ZRT_gfree(ZRT_ADDRESS p) { os2::DosFreeMem(p); }

void xosMalloc_BEGIN(void) { kernel::EnterBody(oncexosMalloc); }

}  // extern "C"

namespace pool {

bool ReturnKept() {
  bool any = kept.count > 0;
  while (kept.count > 0) Release(PopKept(), kBlockChunk);
  return ReturnRings() || any;
}

uint32_t KeptChunks() { return kept.count; }

void KeepAtMost(uint32_t bytes) {
  kept.limit = bytes / kBlockChunk > kKeptAtLeast ? bytes / kBlockChunk : kKeptAtLeast;
  TrimKept();
}

void Abandon() {
  base = nullptr;
  reserved = 0;
}

void* Take(uint32_t bytes) {
  if (bytes == kBlockChunk && kept.count > 0) return PopKept();
  if (Ring* r = RingFor(bytes); r != nullptr && r->count > 0) {
    --r->count;
    return r->chunks[(r->first + r->count) % kSlots];
  }
  void* chunk = Aligned(bytes);
  if (chunk == nullptr) {
    ReturnKept();
    chunk = Aligned(bytes);
  }
  return chunk;
}

void Give(void* chunk, uint32_t bytes) {
  if (bytes != kBlockChunk) {
    if (Ring* r = RingFor(bytes)) KeepInRing(*r, chunk, bytes); else Release(chunk, bytes);
    return;
  }
  *static_cast<void**>(chunk) = kept.head;
  kept.head = chunk;
  ++kept.count;
  if (!heap::collecting) TrimKept();
}

}  // namespace pool
