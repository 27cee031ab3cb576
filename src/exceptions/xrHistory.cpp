// xrHistory: the call history's hooks.
//
// The raise path reaches the history through two hook variables, both NIL
// until a program built with history switches it on: ZRT_stkScan records
// the raising coroutine's active calls at every trap, assertion and raise;
// ZRT_hisShow writes the crash report of an unhandled exception. Without
// them nothing is recorded and no report is written.
#include "qub230m/frames.h"

extern "C" {

ZRT_StackScanProc ZRT_stkScan;
ZRT_PROC ZRT_hisShow;

void ZRT_scanStackHistory(ZRT_ADDRESS returnSlot, uint32_t stackBottom, ZRT_BOOLEAN isTrap) {
  if (ZRT_StackScanProc scan = ZRT_stkScan) scan(returnSlot, stackBottom, isTrap);
}

void ZRT_show_history(void) {
  if (ZRT_PROC show = ZRT_hisShow) show();
}

// PROVISIONAL: the list of code ranges joins with the history scanner.
void ZRT_HISTORY_REG(uint32_t, ZRT_ADDRESS) {}
void ZRT_EXIT_HISTORY(uint32_t) {}

}  // extern "C"
