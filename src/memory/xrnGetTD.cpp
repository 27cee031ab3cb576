// xrnGetTD: the type descriptor of a heap object, for type tests and
// guards of compiled code (the type word in front of the object).
#include "kernel/body.h"
#include "memory/heap.h"

namespace {

uint8_t oncexrnGetTD;

}  // namespace

extern "C" {

ZRT_TypeDesc* ZRT_GET_TD(ZRT_ADDRESS p) {
  return p == nullptr ? nullptr : (static_cast<heap::Header*>(p) - 1)->td;
}

void xrnGetTD_BEGIN(void) { kernel::EnterBody(oncexrnGetTD); }

}  // extern "C"
