// xosFmtNL: the console line end, CR LF.
#include "qub230m/kernel.h"

extern "C" uint32_t ZRT_StdOutN(void) { return ZRT_StdOut("\r\n", 2); }
