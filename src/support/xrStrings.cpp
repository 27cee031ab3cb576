// String and memory primitives for compiled code and the string library.
//
// A string is a character array of a given size; its text ends at the
// first NUL or at the end of the array. Length and comparison test four
// characters at a time with the NUL test on a word w: (w - 01010101H) AND
// NOT w AND 80808080H is not 0 exactly when w holds a 0 byte, and its
// lowest set bit marks the first one. They take blocks of four words while
// 16 characters remain, then single words while 4 remain, then bytes, so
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

// Whether the 16 characters at p, whose four words AND to `all`, hold a
// NUL. A 0 byte in any word leaves a 0 byte in the AND, so one test on it
// clears the block; when it fires (a NUL, or bytes that merely share no
// bit) the words are tested one by one.
inline bool BlockHasZero(const char* p, uint32_t all) {
  if (!ZeroBytes(all)) return false;
  asm("" ::: "memory");  // reload: keeping the four words live costs the fast path registers
  return (ZeroBytes(Load(p)) | ZeroBytes(Load(p + 4)) | ZeroBytes(Load(p + 8)) |
          ZeroBytes(Load(p + 12))) != 0;
}

inline uint32_t Length(const char* s, uint32_t size) {
  uint32_t i = 0;
  for (; size - i >= 16; i += 16) {
    const char* p = s + i;
    if (BlockHasZero(p, Load(p) & Load(p + 4) & Load(p + 8) & Load(p + 12))) break;
  }
  for (; size - i >= 4; i += 4)
    if (uint32_t z = ZeroBytes(Load(s + i))) return i + __builtin_ctz(z) / 8;
  for (; i < size; ++i)
    if (s[i] == 0) return i;
  return size;
}

// Length of the common run of n characters where a and b agree and hold
// no NUL, to a multiple of 4: blocks of 16 characters, then single words.
// The characters from there on decide.
inline uint32_t EqualWords(const char* a, const char* b, uint32_t n) {
  const char* p = a;
  for (const char* end = a + (n & ~15u); p != end; p += 16, b += 16) {
    uint32_t all = ~0u, diff = 0;
#pragma GCC unroll 4
    for (uint32_t k = 0; k < 16; k += 4) {
      uint32_t w = Load(p + k);
      all &= w;
      diff |= w ^ Load(b + k);
    }
    if (diff || BlockHasZero(p, all)) break;
  }
  for (const char* end = a + (n & ~3u); p != end; p += 4, b += 4) {
    uint32_t w = Load(p);
    if ((w ^ Load(b)) | ZeroBytes(w)) break;
  }
  return uint32_t(p - a);
}

}  // namespace

extern "C" {

uint32_t ZRT_LENGTH(const char* s, uint32_t size) { return Length(s, size); }

// Compares the first min(sizeA, sizeB) characters as unsigned bytes; equal
// throughout and no NUL: the longer array is greater unless its next
// character is NUL.
int32_t ZRT_STRCMP_PROC(const char* a, uint32_t sizeA, const char* b, uint32_t sizeB) {
  uint32_t n = sizeA < sizeB ? sizeA : sizeB;
  for (uint32_t i = EqualWords(a, b, n); i < n; ++i) {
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
