// The object heap's services to module registration (src/kernel/xrnZRT.cpp)
// and to typed allocation.
#pragma once
#include <cstdint>

#include "qub230m/memory.h"

namespace objheap {

// Creates the object heap (collector coroutine and hook, dynamic-array
// descriptors, destructor mutex, exit-time finalizer runner) unless
// xrMM_O2MM_init says it exists.
void EnsureInitialised();

// The module-list mutex: guards ZRT_MODULES while a module registers.
void LockModuleList();
void UnlockModuleList();

// One shared 32-bit zero: the empty string and the empty name list that a
// freed component's descriptors are given.
extern uint32_t emptyWord;

// The "$DYNARR" descriptors of dynamic-array descriptors with 1 to
// kMaxDimensions dimensions; made on first use.
constexpr uint32_t kMaxDimensions = 8;
ZRT_TypeDesc* DynarrType(uint32_t n);
bool IsDynarrType(const ZRT_TypeDesc* td);

// Test build introspection: the collector coroutine's workspace (its record,
// then its stack).
const uint8_t* CollectorWorkspace(uint32_t* size);

// Test builds: called as a cycle enters a stage (0 marking, 1 sweeping,
// 2 moving: compaction, after which the cycle marks again, 3 redirects the
// references to the moved objects and sweeps again), with the world
// stopped; NIL otherwise.
extern void (*stageEntered)(uint32_t stage);

}  // namespace objheap
