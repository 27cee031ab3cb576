// xosExit: the exit-procedure table and the final OS call.
//
// Invariant: table[0 .. count) are the registered exit procedures. They run
// last registered first, and count is re-read after every call, so a
// procedure registered during exit runs next, and a procedure that ends the
// process itself leaves the ones below it to the nested ZRT_doexit.
#include "kernel/body.h"
#include "platform/process.h"
#include "qub230m/frames.h"
#include "qub230m/M2EXCEPTION.h"
#include "qub230m/kernel.h"

namespace {

constexpr uint32_t kCapacity = 8;
ZRT_PROC table[kCapacity];
uint32_t count;

}  // namespace

extern "C" {

uint32_t ZRT_atexit(ZRT_PROC proc) {
  if (count >= kCapacity) ZRT_TRAP_F(ZRT_coException);
  table[count++] = proc;
  return count;
}

void ZRT_doexit(int32_t code) {
  while (count > 0) {
    --count;
    table[count]();
  }
  ZRT_EXIT_HISTORY(0);
  os2::DosExit(os2::EXIT_PROCESS, static_cast<uint32_t>(code));
}

static uint8_t oncexosExit;
void xosExit_BEGIN(void) {
  if (kernel::EnterBody(oncexosExit)) M2EXCEPTION_BEGIN();
}

}  // extern "C"
