// xosFmtIO: decimal and hexadecimal texts and padded console output, built
// on ZRT_StdOut only, so that it works when nothing else does.
//
// Padding is written in pieces of at most 8 spaces; texts from different
// threads may interleave at piece boundaries (no lock, by design).
#include "kernel/body.h"
#include "qub230m/kernel.h"

namespace {

uint8_t onceFmtIO;
const char kSpaces[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
const char kHexDigits[] = "0123456789ABCDEF";

// Writes width - length spaces (nothing when width <= length); returns the
// result of the last write.
uint32_t Pad(uint32_t length, uint32_t width) {
  uint32_t rc = 0;
  while (width > length && width - length > 8) {
    rc = ZRT_StdOut(kSpaces, 8);
    width -= 8;
  }
  if (length < width) rc = ZRT_StdOut(kSpaces, width - length);
  return rc;
}

uint32_t DecimalDigits(uint32_t value) {
  uint32_t n = 1;
  while (n < 10 && value >= 10) {
    value /= 10;
    ++n;
  }
  return n;
}

}  // namespace

extern "C" {

void ZRT_DecToStr(char* buf, uint32_t* pos, uint32_t value) {
  *pos += DecimalDigits(value);
  uint32_t i = *pos;
  do {
    buf[--i] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
}

void ZRT_HexToStr(char* buf, uint32_t* pos, uint32_t value) {
  *pos += 8;
  for (uint32_t i = *pos; i > *pos - 8; value >>= 4) buf[--i] = kHexDigits[value & 15];
}

uint32_t ZRT_StdOutS(const char* s, uint32_t width) {
  uint32_t length = 0;
  while (s[length] != 0) ++length;
  uint32_t rc = ZRT_StdOut(s, length);
  if (length < width) rc = Pad(length, width);
  return rc;
}

uint32_t ZRT_StdOutD(uint32_t value, uint32_t width) {
  char digits[10];
  uint32_t length = 0;
  ZRT_DecToStr(digits, &length, value);
  Pad(length, width);
  return ZRT_StdOut(digits, length);
}

uint32_t ZRT_StdOutH(uint32_t value, uint32_t width) {
  char digits[8];
  uint32_t length = 0;
  ZRT_HexToStr(digits, &length, value);
  Pad(length, width);
  return ZRT_StdOut(digits, length);
}

void xosFmtIO_BEGIN(void) { kernel::EnterBody(onceFmtIO); }

}  // extern "C"
