// XRaise: an assertion that first says why on standard output.
#include "qub230m/XRaise.h"

#include <cstring>

#include "kernel/body.h"
#include "qub230m/kernel.h"

namespace {

uint8_t onceXRaise;

}  // namespace

extern "C" {

void XRaise_RAISE(uint32_t code, const char* message, uint32_t messageN) {
  const void* nul = std::memchr(message, 0, messageN);
  uint32_t length = nul ? static_cast<uint32_t>(static_cast<const char*>(nul) - message) : messageN;
  ZRT_StdOutN();
  ZRT_StdOutS("*** EXCEPTION: ", 0);
  ZRT_StdOut(message, length);
  ZRT_StdOutS(" ***", 0);
  ZRT_StdOutN();
  ZRT_ASSERT_F(code);
}

void XRaise_BEGIN(void) { kernel::EnterBody(onceXRaise); }

}  // extern "C"
