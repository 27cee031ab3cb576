// Trap entries. PROVISIONAL: report and end the program with exit code 9;
// exception frames, sources and the dispatcher replace this file.
#include "qub230m/exceptions.h"
#include "qub230m/kernel.h"

namespace {

[[noreturn]] void Unhandled(uint32_t n) {
  ZRT_StdOutS("#RTS: unhandled exception #", 0);
  ZRT_StdOutD(n, 0);
  ZRT_StdOutN();
  ZRT_ABORT();
}

}  // namespace

extern "C" {

ZRT_Source* ZRT_rtsSource;
ZRT_Source* ZRT_assertSrc;

void ZRT_init_exceptions(void) {}
void ZRT_HISTORY_REG(uint32_t, ZRT_ADDRESS) {}
void ZRT_EXIT_HISTORY(uint32_t) {}

void ZRT_TRAP_F(uint32_t n) { Unhandled(n); }
void ZRT_TRAP_G(uint32_t n) { Unhandled(n); }
void ZRT_ASSERT_F(uint32_t code) { Unhandled(code); }

}  // extern "C"
