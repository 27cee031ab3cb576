// The block heap's internals, shared by xrMM (the heap itself), xrO2MM (the
// collector, which sweeps and compacts the rings) and the test build's heap
// verifier. Layout of blocks, parts and headers: include/qub230m/memory.h.
#pragma once
#include <cstdint>

#include "qub230m/memory.h"

// ZRT_NEW of a fixed-size class (size up to heap::kMaxSmall bytes): *p :=
// the data of a new traced object typed td, zero-filled up to the end of its
// part unless td is zrt_td_null, with the system flag when sys, counted in
// ZRT_usedmem and ZRT_objects; a descriptor without its magic is assertion
// 100 before anything is allocated; no part even after a collection is
// trap 18. The object is made whole under one hold of the heap, so no
// collection sees it half made. pre: 1 <= size <= kMaxSmall. Written out in
// xrMM.S for its common case; the others are xrMM.cpp's.
extern "C" __attribute__((visibility("hidden"))) void xrMM_NewSmall(ZRT_TypeDesc* td, ZRT_ADDRESS* p,
                                                                    uint32_t size, ZRT_BOOLEAN sys);

// Hidden: calls from the other modules of the library need no GOT register.
namespace heap __attribute__((visibility("hidden"))) {

using Block = ZRT_BlockHeader;
using Header = ZRT_ObjectHeader;

constexpr uint32_t kBlockHeaderBytes = 32;  // payload starts here
constexpr uint32_t kPayload = 4064;         // blocks of classes 0 to 11
constexpr uint32_t kMaxVariablePart = 3968;
constexpr uint32_t kFixedClasses = 11;      // classes 1 to 11
constexpr uint32_t kLargeClass = 12;
constexpr uint32_t kClasses = 13;

inline uint32_t Align(uint32_t s) { return (s + 15) & ~7u; }
inline uint32_t RequestedSize(const Header* h) { return h->info >> ZRT_OBJ_SIZE_SHIFT; }
inline uint32_t PartSize(const Header* h) { return Align(RequestedSize(h)); }
inline uint32_t Flags(const Header* h) { return h->info & ZRT_OBJ_FLAGS; }
inline char* Payload(Block* b) { return reinterpret_cast<char*>(b) + kBlockHeaderBytes; }
// An object's header, from the address of its data.
inline Header* HeaderOf(void* data) { return static_cast<Header*>(data) - 1; }
inline Block* BlockOf(Header* h) {
  uint32_t units = (h->info >> ZRT_OBJ_OFFSET_SHIFT) & 0x7FF;
  return reinterpret_cast<Block*>(reinterpret_cast<char*>(h) - 8 * units);
}
inline uint32_t Distance(Block* b, void* p) {
  return uint32_t(static_cast<char*>(p) - reinterpret_cast<char*>(b));
}
// Info word of a free part of `size` bytes.
inline uint32_t FreeInfo(uint32_t size) { return (size - 8) << ZRT_OBJ_SIZE_SHIFT; }

// The compiler emits no prefetch for the library's baseline processor;
// PREFETCHT0 is a hint that processors without it execute as a no-op, and
// it never faults.
[[gnu::always_inline]] inline void Prefetch(uintptr_t at) {
  asm volatile("prefetcht0 %0" : : "m"(*reinterpret_cast<const char*>(at)));
}

// The heap mutex (re-entrant). Raise releases every level the heap holds on
// this thread, then raises the assertion exception with `code`; inside a
// collection it ends the cycle instead (FailCycle), which puts the heap
// right, resumes the world and raises `code` in the collection's caller.
// A thread that does not hold the mutex releases nothing and just raises.
void Lock();
void Unlock();
[[noreturn]] void Raise(uint32_t code);

// Set by the collector while a cycle runs (on the thread that holds the
// heap mutex, with every other GC-aware thread stopped).
extern bool collecting;
[[noreturn]] void FailCycle(uint32_t code);  // xrO2MM; pre: collecting

// For code that must run without the heap mutex in the middle of a holder
// (the collector hook runs finalizers so): UnlockAll releases every level
// the calling thread holds and returns their number (0 when it holds
// none); Relock takes them again.
uint32_t UnlockAll();
void Relock(uint32_t levels);

// xrMM_allocate: a part for size bytes, typed zrt_td_null with the explicit
// flag, or NIL (after at most one collection, and always for 0 bytes).
Header* Allocate(uint32_t size);

constexpr uint32_t kMaxSmall = 8 * kFixedClasses - 8;  // the largest of xrMM_NewSmall (above)

// ZRT_NEW stores a new object's address through p before the object can be
// collected (while the heap is held, or while the part is still explicit):
// with automatic collection off, or on a thread the collector does not
// stop, *p may be the object's only root. This write of *p's own value
// first makes a wild p fault before the heap is held or the part taken.
[[gnu::always_inline]] inline void ProbeTarget(ZRT_ADDRESS* p) { asm volatile("orl $0, %0" : "+m"(*p)); }

// The collector's record of a fixed-size block (xrO2MM), which lets the
// sweep count a block's garbage without reading its parts. BlockMade: a new
// block, none of whose parts is in use. Undescribed: block b (any class;
// only fixed-size ones have records) may now hold a part the record cannot
// describe (explicit or system, or smaller than its class's largest size);
// its sweep reads every part again. pre: heap mutex held.
void BlockMade(Block* b);
void Undescribed(Block* b);

// Fixed-size blocks (classes 2 to 11; class 1 parts are never made): parts
// enter and leave the free list only through these, which keep the list in
// ascending address order and the heap's bitmap of the block's free parts
// in step with it.
Header* TakeFirstFree(Block* b);       // pre: b->freeList != NIL
void LinkFree(Block* b, Header* part);  // pre: part is not on the list

// Returns explicit memory (a part or a large object's block) and takes it
// off ZRT_usedmem and ZRT_objects, all under one hold of the heap mutex.
// pre: h's type descriptor was checked. Assertions 101, 119..122.
void FreeExplicit(Header* h);

// Sets or clears a flag the program changes on a traced object (system,
// finalized) under the heap mutex, so that it is ordered with every cycle,
// whose plain writes to info words would otherwise lose it when the
// changing thread is one the cycle does not stop (xrO2MM).
void ChangeFlags(Header* h, uint32_t flags, bool set);

// Whether h's type word names a type descriptor (its magic). When a first
// read, made with nothing held so that a wild header faults there, says
// no, the word is read again with the heap mutex held: a cycle running
// alongside a thread it does not stop holds the type words of the objects
// it queues for marking, and every cycle holds the heap mutex (xrO2MM).
bool Typed(Header* h);

// a * b, or 0FFFFFFFFH when that does not fit in 32 bits.
inline uint32_t SaturatingProduct(uint32_t a, uint32_t b) {
  uint64_t p = uint64_t(a) * b;
  return p > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(p);
}

// A class 0 block's free list changed outside the heap (the sweep): the
// heap refreshes what it knows about the block's largest free part. Class 0
// blocks join their ring only through the heap, which numbers them in that
// order; nothing else reorders that ring.
void VariableChanged(Block* b);

// Unlinks a block and returns it to the pool; pre: heap mutex held. The
// block's free list and counts need not be up to date.
void ReturnBlock(Block* b);

// For pool users beside the heap (ZRT_malloc): returns the chunks the
// heap's pool keeps for new blocks, under the heap mutex; false when there
// were none (or there is no heap mutex yet).
bool ReturnKeptChunks();

// Forgets the heap and its pool (test builds make fresh heaps so): the next
// ZRT_GC_INIT creates both anew, abandoning the old memory and records. A
// ZRT_GC_INIT on a heap that exists only merges its settings.
void Discard();

// The allowance rule, run at the end of every collection.
void GrantAllowance();

// The kernel's module descriptor that owns run-time-built type descriptors.
extern ZRT_ModuleDesc runtimeModule;

// Whether a fixed-size block's part is on its free list (from the bitmap,
// in constant time): the collector's stack scan asks it of every part a
// stack word points into. pre: part is one of b's parts.
bool RecordedFree(Block* b, Header* part);

// Test build introspection: the largest free part the heap has recorded for
// a class 0 block.
uint32_t RecordedLargestFree(Block* b);

}  // namespace heap
