// xrO2MM: the object heap. PROVISIONAL: the module-list mutex and the empty
// word only; traced allocation and the collector replace this file.
#include "memory/objheap.h"
#include "qub230m/concurrency.h"
#include "qub230m/memory.h"

namespace objheap {

uint32_t emptyWord;

namespace {
uint32_t moduleListMutex;
}

void EnsureInitialised() {
  if (xrMM_O2MM_init) return;
  ZRT_NewMutex(&moduleListMutex);
  xrMM_O2MM_init = 1;
}

void LockModuleList() { ZRT_LockMutex(moduleListMutex); }
void UnlockModuleList() { ZRT_FreeMutex(moduleListMutex); }

}  // namespace objheap
