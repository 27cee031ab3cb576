// The object heap's services to module registration (src/kernel/xrnZRT.cpp).
#pragma once
#include <cstdint>

namespace objheap {

// Creates the object heap (collector coroutine, dynamic-array descriptors,
// destructor list) unless xrMM_O2MM_init says it exists.
void EnsureInitialised();

// The module-list mutex: guards ZRT_MODULES while a module registers.
void LockModuleList();
void UnlockModuleList();

// One shared 32-bit zero: the empty string and the empty name list that a
// freed component's descriptors are given.
extern uint32_t emptyWord;

}  // namespace objheap
