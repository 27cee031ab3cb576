// DStrings: strings in traced heap arrays of characters that grow as needed.
//
// An array is replaced, never resized: Assign always takes a new one, Append
// a new one when the text and the addition with their NUL do not fit, and
// the old array is left to the collector. The old array stays referenced
// from this frame until the new one is stored, so a source that lies in it
// is still there when it is copied. The arrays this module makes hold their
// text and a NUL; arrays made by compiled code may be full.
#include "qub230m/DStrings.h"

#include <cstring>

#include "conv/descriptor.h"
#include "conv/text.h"
#include "kernel/body.h"
#include "qub230m/kernel.h"
#include "qub230m/memory.h"

namespace {

uint8_t onceDStrings;
ZRT_ModuleDesc descriptor = conv::PlainDescriptor("DStrings");

// A new array of n characters, typed as elements without pointers (neither
// cleared nor scanned). A count beyond CARDINAL asks for more than any heap
// holds, so the allocator traps instead of handing out a short array.
DStrings_String NewArray(uint64_t n) {
  uint32_t lens[1] = {n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n)};
  ZRT_ADDRESS p = nullptr;
  ZRT_NEW_OPEN(zrt_td_null, &p, 1, lens, 1, 0);
  return static_cast<DStrings_String>(p);
}

uint32_t TextLength(const DStrings_Array* a) {
  return a == nullptr || a->length == 0 ? 0 : text::Length(a->chars, a->length);
}

}  // namespace

extern "C" {

void DStrings_Assign(const char* str, uint32_t strN, DStrings_String* d) {
  uint32_t n = text::Length(str, strN);
  DStrings_String a = NewArray(uint64_t{n} + 1);
  text::Store(a->chars, a->length, str, n);
  *d = a;
}

void DStrings_Append(const char* str, uint32_t strN, DStrings_String* d) {
  DStrings_String old = *d;
  uint32_t l = TextLength(old);
  if (l == 0) {
    DStrings_Assign(str, strN, d);
    return;
  }
  uint32_t n = text::Length(str, strN);
  DStrings_String a = old;
  if (uint64_t{l} + n >= old->length) {
    a = NewArray(uint64_t{l} + n + 1);
    std::memcpy(a->chars, old->chars, l);
  }
  std::memmove(a->chars + l, str, n);
  a->chars[l + n] = 0;
  *d = a;
}

void DStrings_BEGIN(void) {
  if (!kernel::EnterBody(onceDStrings)) return;
  ComponentModule(&descriptor);
}

}  // extern "C"
