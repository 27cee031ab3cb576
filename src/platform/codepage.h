// The console's 8-bit character set, code page 437, and its Unicode
// equivalents: keys typed on a UTF-8 terminal arrive as Unicode and are
// delivered as code page 437 characters, and characters shown on such a
// terminal go the other way.
#pragma once
#include "platform/os2.h"

namespace os2 {

// The Unicode code point of a code page 437 character (ASCII stays ASCII).
uint32_t Cp437ToUnicode(BYTE c);

// The code page 437 character of a code point; false when there is none.
bool Cp437FromUnicode(uint32_t u, BYTE* c);

}  // namespace os2
