// The module-body protocol of the library's own modules.
//
//   void M_BEGIN(void) {
//     if (!kernel::EnterBody(onceM)) return;   // at most once, also when cyclic
//     Imported_BEGIN();                        // imports, in import order
//     ...                                      // the module's own statements
//   }
//
// The once-flag is set before the imports run, so a cyclic import that calls
// back into a body still in progress returns at once.
#pragma once
#include <cstdint>

#include "qub230m/kernel.h"

namespace kernel {

// Settings every module body of this library passes to ZRT_BEGINDLL.
constexpr ZRT_BOOLEAN kLibraryGcAuto = 1;
constexpr int32_t kLibraryGcThreshold = 2000000;
constexpr int32_t kLibraryHeapLimit = 4000000;

inline bool EnterBody(uint8_t& once) {
  if (once) return false;
  once = 1;
  ZRT_BEGINDLL(kLibraryGcAuto, kLibraryGcThreshold, kLibraryHeapLimit);
  return true;
}

}  // namespace kernel
