// String and memory primitives for compiled code and the string library.
//
// A string is a character array of a given size; its text ends at the
// first NUL or at the end of the array. Length and comparison test four
// characters at a time with the NUL test on a word w: (w - 01010101H) AND
// NOT w AND 80808080H is not 0 exactly when w holds a 0 byte, and its
// lowest set bit marks the first one. Words are read only while four
// characters remain inside the array; the rest goes byte by byte, so
// nothing beyond the caller's array is ever read.
#include <cstring>

#include "qub230m/support.h"

namespace {

constexpr uint32_t kOnes = 0x01010101, kHighs = 0x80808080;

inline uint32_t Load(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

inline uint32_t ZeroBytes(uint32_t w) { return (w - kOnes) & ~w & kHighs; }

// Bytes a[i] and b[i] decide: -1, 1, or 0 when both are NUL. Returns 2
// while they are equal and not NUL.
inline int32_t Decide(unsigned char x, unsigned char y) {
  if (x != y) return x < y ? -1 : 1;
  return x == 0 ? 0 : 2;
}

uint32_t Length(const char* s, uint32_t size) {
  uint32_t i = 0;
  for (; size - i >= 8; i += 8) {
    uint32_t z0 = ZeroBytes(Load(s + i)), z1 = ZeroBytes(Load(s + i + 4));
    if (z0 | z1) return z0 ? i + __builtin_ctz(z0) / 8 : i + 4 + __builtin_ctz(z1) / 8;
  }
  for (; i < size; ++i)
    if (s[i] == 0) return i;
  return size;
}

}  // namespace

extern "C" {

uint32_t ZRT_LENGTH(const char* s, uint32_t size) { return Length(s, size); }

// Compares the first min(sizeA, sizeB) characters as unsigned bytes; equal
// throughout and no NUL: the longer array is greater unless its next
// character is NUL.
int32_t ZRT_STRCMP_PROC(const char* a, uint32_t sizeA, const char* b, uint32_t sizeB) {
  uint32_t n = sizeA < sizeB ? sizeA : sizeB, i = 0;
  for (; n - i >= 4; i += 4) {
    uint32_t wa = Load(a + i);
    if (wa != Load(b + i)) break;
    if (ZeroBytes(wa)) return 0;
  }
  for (; i < n; ++i) {
    int32_t d = Decide(static_cast<unsigned char>(a[i]), static_cast<unsigned char>(b[i]));
    if (d != 2) return d;
  }
  if (sizeA > n) return a[n] == 0 ? 0 : 1;
  if (sizeB > n) return b[n] == 0 ? 0 : -1;
  return 0;
}

// Copies at most k characters (k = srcSize when it is below dstSize, else
// dstSize - 1), up to the first NUL, and stores a NUL after them. An empty
// destination has no room for the NUL and is left alone. Overlapping
// arrays are allowed.
void ZRT_COPY(const char* src, uint32_t srcSize, char* dst, uint32_t dstSize) {
  if (dstSize == 0) return;
  uint32_t k = srcSize < dstSize ? srcSize : dstSize - 1;
  uint32_t length = Length(src, k);
  std::memmove(dst, src, length);
  dst[length] = 0;
}

char ZRT_CAP(char ch) { return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 0x20) : ch; }

void ZRT_MEMSET(ZRT_ADDRESS address, uint8_t byte, uint32_t n) { std::memset(address, byte, n); }

}  // extern "C"
