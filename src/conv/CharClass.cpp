// CharClass: the ISO character classes over 8-bit codes, of which only the
// 7-bit ones are letters, digits or white space.
#include "qub230m/CharClass.h"

#include "kernel/body.h"
#include "qub230m/kernel.h"

namespace {

uint8_t onceCharClass;

inline unsigned Code(char ch) { return static_cast<unsigned char>(ch); }

}  // namespace

extern "C" {

ZRT_BOOLEAN CharClass_IsNumeric(char ch) { return Code(ch) - '0' <= 9; }
ZRT_BOOLEAN CharClass_IsUpper(char ch) { return Code(ch) - 'A' <= 'Z' - 'A'; }
ZRT_BOOLEAN CharClass_IsLower(char ch) { return Code(ch) - 'a' <= 'z' - 'a'; }
ZRT_BOOLEAN CharClass_IsLetter(char ch) { return CharClass_IsUpper(ch) || CharClass_IsLower(ch); }
ZRT_BOOLEAN CharClass_IsControl(char ch) { return (Code(ch) & 0x7F) < 32; }
ZRT_BOOLEAN CharClass_IsWhiteSpace(char ch) { return ch == ' ' || ch == '\t'; }

void CharClass_BEGIN(void) { kernel::EnterBody(onceCharClass); }

}  // extern "C"
