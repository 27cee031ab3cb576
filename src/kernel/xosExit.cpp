// xosExit: the exit-procedure table and the final OS call.
//
// Invariant: table[0 .. count) are the registered exit procedures; they run
// last registered first, and count is re-read after every call, so a
// procedure registered during exit runs next, and a procedure that ends the
// process itself leaves the ones below it to the nested ZRT_doexit.
#include "platform/process.h"
#include "qub230m/kernel.h"

namespace {

ZRT_PROC table[8];
uint32_t count;

}  // namespace

extern "C" {

[[noreturn]] void ZRT_doexit(int32_t code) {
  while (count > 0) {
    --count;
    table[count]();
  }
  os2::DosExit(os2::EXIT_PROCESS, static_cast<uint32_t>(code));
}

}  // extern "C"
