// Word shifts and rotations for compiled code: ASH on INTEGER, LSH and ROT
// on a word of a given width (`bits`, 1 to 32; a set type or a whole type
// narrower than a word). The value is first cut to its low `bits` bits, so
// a result never carries bits above the width.
#include "qub230m/support.h"

namespace {

// 2^bits - 1; all ones from 32 on.
inline uint32_t WidthMask(uint32_t bits) { return bits >= 32 ? ~0u : (1u << bits) - 1; }

// |n| as unsigned, defined for the most negative n too.
inline uint32_t Magnitude(int32_t n) { return n < 0 ? 0u - static_cast<uint32_t>(n) : uint32_t(n); }

}  // namespace

extern "C" {

int32_t ZRT_ASH(int32_t x, int32_t n) {
  uint32_t count = Magnitude(n) & 31;
  return n >= 0 ? static_cast<int32_t>(static_cast<uint32_t>(x) << count) : x >> count;
}

uint32_t ZRT_LSH(uint32_t x, uint32_t bits, int32_t n) {
  uint32_t mask = WidthMask(bits), count = Magnitude(n);
  x &= mask;
  if (count >= bits || count >= 32) return 0;
  return (n > 0 ? x << count : x >> count) & mask;
}

// pre: 1 <= bits <= 32 (a width of 0 has nothing to rotate and gives 0).
uint32_t ZRT_ROT(uint32_t x, uint32_t bits, int32_t n) {
  if (bits == 0) return 0;
  if (bits > 32) bits = 32;
  uint32_t mask = WidthMask(bits);
  uint32_t left = Magnitude(n) % bits;
  if (n < 0 && left != 0) left = bits - left;
  x &= mask;
  if (left == 0) return x;
  return ((x << left) | (x >> (bits - left))) & mask;
}

}  // extern "C"
