// File handles. Handles 0, 1 and 2 are the process's standard input, output
// and error; every other handle is one the layer opened.
#pragma once
#include "platform/os2.h"

namespace os2 {

// Writes cb bytes; *written receives the count actually written. Retries
// interrupted and partial writes until all bytes are out or an error occurs.
// A count of 0 writes nothing but still checks the handle.
// Results (both services): 0, 5 (handle open without the access needed),
// 6 (handle not open), or the code of the failure.
APIRET DosWrite(HFILE h, const void* buf, ULONG cb, ULONG* written);

// Reads at most cb bytes; *read is 0 at end of file.
APIRET DosRead(HFILE h, void* buf, ULONG cb, ULONG* read);

}  // namespace os2
