// xosFmtNL: the console line end, CR LF, in one write.
#include "kernel/body.h"
#include "qub230m/kernel.h"

namespace {

uint8_t onceFmtNL;

}  // namespace

extern "C" {

uint32_t ZRT_StdOutN(void) { return ZRT_StdOut("\r\n", 2); }

void xosFmtNL_BEGIN(void) { kernel::EnterBody(onceFmtNL); }

}  // extern "C"
