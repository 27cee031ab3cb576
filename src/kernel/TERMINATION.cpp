// TERMINATION: the ways out of a program and the flags that tell which one
// was taken.
#include "qub230m/kernel.h"

namespace {

bool halted;

}  // namespace

extern "C" {

[[noreturn]] void ZRT_EXIT(void) { ZRT_doexit(0); }

[[noreturn]] void ZRT_HALT(int32_t code) {
  halted = true;
  ZRT_doexit(code);
}

[[noreturn]] void ZRT_ABORT(void) { ZRT_HALT(9); }

}  // extern "C"
