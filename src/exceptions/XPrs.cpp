// XPrs: a variable for compiled code, which the library never touches.
#include "qub230m/XPrs.h"

#include "kernel/body.h"

namespace {

uint8_t onceXPrs;

}  // namespace

extern "C" {

ZRT_ADDRESS XPrs_current;

void XPrs_BEGIN(void) { kernel::EnterBody(onceXPrs); }

}  // extern "C"
