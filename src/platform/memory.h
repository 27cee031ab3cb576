// Memory objects: reserved address ranges whose pages are committed and
// decommitted explicitly, as OS/2 memory objects are.
//
// An object is reserved whole (size rounded up to pages; objects of 64 KiB
// and more aligned to 64 KiB) and freed whole; within it, DosSetMem commits, decommits and
// changes the protection of page ranges. The layer keeps its own record of
// every object and of each page's state, from which DosQueryMem answers;
// other memory of the process (code, data, stacks) it describes from the
// system's list of the process's mappings.
#pragma once
#include "platform/os2.h"

namespace os2 {

enum : ULONG {
  PAG_READ = 0x0001,
  PAG_WRITE = 0x0002,
  PAG_EXECUTE = 0x0004,
  PAG_GUARD = 0x0008,
  PAG_COMMIT = 0x0010,
  OBJ_TILE = 0x0040,
  PAG_DEFAULT = 0x0400,
  PAG_DECOMMIT = 0x0800,
  PAG_SHARED = 0x2000,
  PAG_FREE = 0x4000,
  PAG_BASE = 0x10000,
};

constexpr ULONG kPageSize = 4096;

// Reserves cb bytes (rounded up to pages); with PAG_COMMIT the pages are also
// committed with the protection of flags. Results: 0, 8 (no memory),
// 87 (cb is 0 or flags name no access).
APIRET DosAllocMem(PVOID* base, ULONG cb, ULONG flags);

// Releases a whole object given its base. Results: 0, 487 (not an object base).
APIRET DosFreeMem(PVOID base);

// For the pages of [addr, addr+cb) inside one object:
//   PAG_COMMIT (+ access bits)  commit with that protection,
//   PAG_DECOMMIT                return the pages to the system (contents lost),
//   access bits alone           change the protection of committed pages,
//   PAG_DEFAULT                 use the object's protection from allocation.
// Results: 0, 8, 87 (contradictory flags), 487 (range not inside one object).
APIRET DosSetMem(PVOID addr, ULONG cb, ULONG flags);

// Describes the run of pages starting at addr that share addr's state:
// *cb is in: the most bytes to look at, out: the length of the run;
// *flags receives access bits, PAG_COMMIT or PAG_FREE, and PAG_BASE for the
// first page of an object. A mapping the layer did not make is one object,
// committed with its access unless it allows none. Results: 0, 487 (addr
// is in no object and no mapping).
APIRET DosQueryMem(PVOID addr, ULONG* cb, ULONG* flags);

// Suballocation (suballoc.cpp): a pool inside a memory object, cut into
// chunks of any multiple of 8 bytes, first fit by address, neighbouring free
// ranges coalesced. The pool's first kSubPoolHeader bytes hold its control
// record; chunks lie behind it.
enum : ULONG {
  DOSSUB_INIT = 0x01,       // make a new pool (otherwise an existing one is addressed)
  DOSSUB_GROW = 0x02,       // enlarge an existing pool within its memory object
  DOSSUB_SPARSE_OBJ = 0x04, // the pool commits pages as chunks are handed out
  DOSSUB_SERIALIZE = 0x08,  // the pool serialises its callers itself
};
enum : APIRET {
  ERROR_DOSSUB_NOMEM = 310,
  ERROR_DOSSUB_OVERLAP = 311,
  ERROR_DOSSUB_BADSIZE = 312,
  ERROR_DOSSUB_BADFLAG = 313,
};
constexpr ULONG kSubPoolHeader = 64;

// Makes (DOSSUB_INIT) or grows (DOSSUB_GROW) the pool at `pool`, whose size,
// control record included, becomes cb bytes; the range must lie in one
// memory object. A pool that is not sparse must be committed by its owner.
// Results: 0, 8, 87 (pool misaligned or outside an object, growth past the
// object), 312 (cb too small, or smaller than the pool), 313.
APIRET DosSubSetMem(PVOID pool, ULONG flags, ULONG cb);

// Hands out a chunk of cb bytes (rounded up to 8) from the lowest address
// that has room. Results: 0, 8 (pages could not be committed), 310, 312 (cb is 0).
APIRET DosSubAllocMem(PVOID pool, PVOID* chunk, ULONG cb);

// Returns [chunk, chunk + cb) to the pool; any part of a chunk handed out
// may be returned. Results: 0, 8 (no room for bookkeeping), 87 (outside
// the pool or misaligned), 311 (some of the range is free already), 312.
APIRET DosSubFreeMem(PVOID pool, PVOID chunk, ULONG cb);

// Memory order across threads, for locks whose usual holder takes them
// without an atomic instruction. EnableThreadFences prepares the process
// (once; later calls only report) and is false where the system has no
// such fence; after it returned true, FenceOtherThreads returns only once
// every other thread of the process has passed a full memory barrier.
// YieldProcessor lets another thread run.
bool EnableThreadFences();
void FenceOtherThreads();
void YieldProcessor();

}  // namespace os2
