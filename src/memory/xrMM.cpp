// xrMM: the heap. PROVISIONAL: settings only; the block heap replaces this.
#include "qub230m/memory.h"

extern "C" {

void ZRT_GC_INIT(ZRT_BOOLEAN, int32_t, int32_t) {}
void ZRT_GC_INCREASE(ZRT_BOOLEAN, int32_t, int32_t) {}

}  // extern "C"
