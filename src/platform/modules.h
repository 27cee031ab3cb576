// Module handles. A module handle names one loaded ELF object (the
// executable or a shared object): it is the address at which the object's
// ELF header is mapped, which is never 0.
#pragma once
#include "platform/os2.h"

namespace os2 {

// The handle of the object whose mapping contains addr; 0 when none does.
HMODULE ModuleOfAddress(const void* addr);

// The handle of the executable.
HMODULE ExecutableModule();

// Copies the full path of the object into buf, NUL-terminated.
// Results: 0, 6 (no such module), 24 (cb too small for path and NUL).
APIRET DosQueryModuleName(HMODULE hmod, ULONG cb, char* buf);

}  // namespace os2
