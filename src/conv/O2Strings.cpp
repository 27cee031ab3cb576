// O2Strings: the string operations of Oberon-2 programs, on the text::
// mechanism of Strings with a capacity of N - 1, so that every writer leaves
// room for the NUL it always stores.
//
// Positions and counts are 16-bit signed. A negative position or a count of
// 0 or less does nothing (Extract gives the empty string): nothing is ever
// read or written in front of an array. Pos treats a negative start as 0,
// which is what "the first occurrence at or after pos" means for it; results
// that INTEGER cannot hold are cut to 32767 (Length) or not reported (Pos).
#include "qub230m/O2Strings.h"

#include "conv/descriptor.h"
#include "conv/text.h"
#include "kernel/body.h"
#include "qub230m/kernel.h"

namespace {

uint8_t onceO2Strings;
ZRT_ModuleDesc descriptor = conv::PlainDescriptor("O2Strings");

constexpr int64_t kMaxInteger = 32767;

}  // namespace

extern "C" {

int16_t O2Strings_Length(const char* s, uint32_t sN) {
  uint32_t len = text::Length(s, sN);
  return static_cast<int16_t>(len > kMaxInteger ? kMaxInteger : len);
}

void O2Strings_Append(const char* extra, uint32_t extraN, char* dest, uint32_t destN) {
  if (destN == 0) return;
  text::Append(extra, extraN, dest, destN, destN - 1);
}

void O2Strings_Insert(const char* source, uint32_t sourceN, int16_t pos, char* dest,
                      uint32_t destN) {
  if (pos < 0 || destN == 0) return;
  uint32_t at = static_cast<uint32_t>(pos);
  // A full array (no NUL) gets one at N - 1 even where nothing fits in front
  // of it, as every other insertion position and Append give it.
  if (at >= destN - 1 && at <= text::Length(dest, destN) && text::Length(source, sourceN) > 0)
    dest[destN - 1] = 0;
  text::Insert(source, sourceN, at, dest, destN, destN - 1);
}

void O2Strings_Delete(char* s, uint32_t sN, int16_t pos, int16_t n) {
  if (pos < 0 || n <= 0) return;
  text::Delete(s, sN, static_cast<uint32_t>(pos), static_cast<uint32_t>(n));
}

void O2Strings_Replace(const char* source, uint32_t sourceN, int16_t pos, char* dest,
                       uint32_t destN) {
  if (pos < 0) return;
  text::Replace(source, sourceN, static_cast<uint32_t>(pos), dest, destN);
}

void O2Strings_Extract(const char* source, uint32_t sourceN, int16_t pos, int16_t n, char* dest,
                       uint32_t destN) {
  if (destN == 0) return;
  uint32_t count = pos < 0 || n < 0 ? 0 : static_cast<uint32_t>(n);
  text::Extract(source, sourceN, pos < 0 ? 0 : static_cast<uint32_t>(pos), count, dest, destN,
                destN - 1);
}

int16_t O2Strings_Pos(const char* pattern, uint32_t patternN, const char* s, uint32_t sN,
                      int16_t pos) {
  int64_t at = text::FindNext(pattern, text::Length(pattern, patternN), s, text::Length(s, sN),
                              pos < 0 ? 0 : static_cast<uint32_t>(pos));
  return static_cast<int16_t>(at > kMaxInteger ? -1 : at);
}

void O2Strings_Cap(char* s, uint32_t sN) { text::Capitalize(s, sN); }

void O2Strings_BEGIN(void) {
  if (!kernel::EnterBody(onceO2Strings)) return;
  ComponentModule(&descriptor);
}

}  // extern "C"
