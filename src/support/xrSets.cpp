// Sets of more than 32 elements, for compiled code.
//
// A set of n elements (n < 65536) is w = ceil(n / 32) words; element e is
// bit e MOD 32 of word e DIV 32. The bits of the last word from n on are
// not elements: the comparisons mask them off, the shifting writers store
// them as 0, and the word-wise AND/OR/XOR/BIC/COMPLEMENT pass them along.
//
// Shifts and rotations build each destination word whole from Window(),
// the 32 elements starting at any position of the source (elements outside
// 0 .. n - 1 read as absent): at most three source words per word.
#include <cstring>

#include "qub230m/frames.h"
#include "qub230m/support.h"

namespace {

inline uint32_t Words(uint32_t n) { return (n + 31) / 32; }

// The element bits of word i of an n-element set.
inline uint32_t ElementMask(uint32_t n, uint32_t i) {
  uint32_t valid = n - 32 * i;
  return valid >= 32 ? ~0u : (1u << valid) - 1;
}

inline uint32_t Word(const uint32_t* a, uint32_t n, int64_t i) {
  return i < 0 || i >= Words(n) ? 0 : a[i] & ElementMask(n, uint32_t(i));
}

// Elements pos .. pos + 31 of a as one word (bit 0 = element pos).
uint32_t Window(const uint32_t* a, uint32_t n, int64_t pos) {
  if (pos >= int64_t(n) || pos <= -32) return 0;
  if (pos < 0) return Word(a, n, 0) << -pos;
  int64_t q = pos / 32;
  uint32_t r = uint32_t(pos % 32);
  uint32_t lo = Word(a, n, q) >> r;
  return r == 0 ? lo : lo | Word(a, n, q + 1) << (32 - r);
}

inline bool Overlaps(const uint32_t* d, const uint32_t* a, uint32_t w) {
  return d < a + w && a < d + w;
}

// Destination word i of a shift (rotate false) or rotation by k. For a
// rotation, destination element j comes from s = (j - k) MOD n; the window
// of 32 at s runs past n at most once within the set, and continues with
// element 0 there: the part read at s - n.
inline uint32_t MovedWord(const uint32_t* a, uint32_t n, int64_t k, bool rotate, uint32_t i) {
  int64_t start = 32 * int64_t(i) - k;
  if (!rotate) return Window(a, n, start) & ElementMask(n, i);
  int64_t s = (start % n + n) % n;
  return (Window(a, n, s) | Window(a, n, s - n)) & ElementMask(n, i);
}

// d := a moved by k; an overlapping source is read from a copy, on the
// stack and as large as the set.
inline void Move(uint32_t* d, const uint32_t* a, uint32_t n, int64_t k, bool rotate) {
  uint32_t w = Words(n);
  if (Overlaps(d, a, w)) {
    uint32_t* copy = static_cast<uint32_t*>(__builtin_alloca(4 * w));
    std::memcpy(copy, a, 4 * w);
    a = copy;
  }
  for (uint32_t i = 0; i < w; ++i) d[i] = MovedWord(a, n, k, rotate, i);
}

inline void CheckElement(uint32_t e, uint32_t n) {
  if (e >= n) ZRT_TRAP_F(ZRT_rangeException);
}

}  // namespace

extern "C" {

void ZRT_AND(uint32_t* d, const uint32_t* a, const uint32_t* b, uint16_t w) {
  for (uint32_t i = 0; i < w; ++i) d[i] = a[i] & b[i];
}

void ZRT_OR(uint32_t* d, const uint32_t* a, const uint32_t* b, uint16_t w) {
  for (uint32_t i = 0; i < w; ++i) d[i] = a[i] | b[i];
}

void ZRT_XOR(uint32_t* d, const uint32_t* a, const uint32_t* b, uint16_t w) {
  for (uint32_t i = 0; i < w; ++i) d[i] = a[i] ^ b[i];
}

void ZRT_BIC(uint32_t* d, const uint32_t* a, const uint32_t* b, uint16_t w) {
  for (uint32_t i = 0; i < w; ++i) d[i] = a[i] & ~b[i];
}

void ZRT_COMPLEMENT(uint32_t* d, const uint32_t* a, uint16_t w) {
  for (uint32_t i = 0; i < w; ++i) d[i] = ~a[i];
}

void ZRT_INCL(uint32_t* set, uint32_t e, uint16_t n) {
  CheckElement(e, n);
  set[e / 32] |= 1u << (e % 32);
}

void ZRT_EXCL(uint32_t* set, uint32_t e, uint16_t n) {
  CheckElement(e, n);
  set[e / 32] &= ~(1u << (e % 32));
}

void ZRT_LONGSET(uint32_t* set, uint32_t lo, uint32_t hi, uint16_t n) {
  if (hi < lo) ZRT_TRAP_F(ZRT_rangeException);
  CheckElement(hi, n);
  uint32_t first = lo / 32, last = hi / 32;
  uint32_t from = ~0u << (lo % 32), upTo = ~0u >> (31 - hi % 32);
  if (first == last) {
    set[first] |= from & upTo;
    return;
  }
  set[first] |= from;
  for (uint32_t i = first + 1; i < last; ++i) set[i] = ~0u;
  set[last] |= upTo;
}

ZRT_BOOLEAN ZRT_SET_EQU(const uint32_t* a, const uint32_t* b, uint16_t n) {
  for (uint32_t i = 0; i < Words(n); ++i)
    if ((a[i] ^ b[i]) & ElementMask(n, i)) return 0;
  return 1;
}

ZRT_BOOLEAN ZRT_SET_LEQ(const uint32_t* a, const uint32_t* b, uint16_t n) {
  for (uint32_t i = 0; i < Words(n); ++i)
    if (a[i] & ~b[i] & ElementMask(n, i)) return 0;
  return 1;
}

// Element e of a becomes element e + k of d; elements leaving 0 .. n - 1
// are dropped.
void ZRT_LSHL(uint32_t* d, const uint32_t* a, uint16_t n, int32_t k) { Move(d, a, n, k, false); }

// Element e of a becomes element (e + k) MOD n of d.
void ZRT_ROTL(uint32_t* d, const uint32_t* a, uint16_t n, int32_t k) {
  if (n != 0) Move(d, a, n, k % int32_t(n), true);
}

}  // extern "C"
