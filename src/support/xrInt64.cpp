// 64-bit integers for compiled code, in the two-word layout (high word
// first, two's complement) on a 32-bit machine.
//
// Addition, negation and the product work on four 16-bit limbs, limb 0
// the low half of the low word and limb 3 the high half of the high word,
// so every carry is a plain bit 16 of a 32-bit sum. Overflow is judged
// from the sign, the top bit of limb 3, before and after. Nothing here
// traps: conversions and arithmetic report overflow as their result and
// compiled code decides whether to raise.
#include "qub230m/support.h"

namespace {

struct Limbs {
  uint32_t v[4];  // each < 10000H; value = sum of v[i] * 2^(16 i)
};

inline Limbs Split(const ZRT_Int64& x) {
  return {{x.low & 0xFFFF, x.low >> 16, x.high & 0xFFFF, x.high >> 16}};
}

inline ZRT_Int64 Join(const Limbs& l) { return {l.v[3] << 16 | l.v[2], l.v[1] << 16 | l.v[0]}; }

inline bool Negative(const ZRT_Int64& x) { return (x.high >> 31) != 0; }

// Adds b and the carry limb by limb, from limb 0 to limb 3.
inline Limbs AddLimbs(const Limbs& a, const Limbs& b, uint32_t carry) {
  Limbs r;
  for (int i = 0; i < 4; ++i) {
    uint32_t t = a.v[i] + b.v[i] + carry;
    r.v[i] = t & 0xFFFF;
    carry = t >> 16;
  }
  return r;
}

// -x: every limb complemented (0FFFFH - limb), then 1 added with carry.
inline ZRT_Int64 Negate(const ZRT_Int64& x) {
  Limbs l = Split(x), zero = {{0, 0, 0, 0}};
  for (uint32_t& v : l.v) v = 0xFFFF - v;
  return Join(AddLimbs(l, zero, 1));
}

}  // namespace

extern "C" {

void ZRT_INTTO64(ZRT_Int64* r, int32_t i) {
  r->high = i < 0 ? ~0u : 0;
  r->low = static_cast<uint32_t>(i);
}

void ZRT_CARDTO64(ZRT_Int64* r, uint32_t u) {
  r->high = 0;
  r->low = u;
}

// INTEGER range: high word 0 with the low word below 2^31, or high word -1
// with the low word at 2^31 or above.
ZRT_BOOLEAN ZRT_64TOINT(int32_t* i, const ZRT_Int64* x) {
  *i = static_cast<int32_t>(x->low);
  uint32_t extension = (x->low >> 31) ? ~0u : 0;
  return x->high != extension;
}

ZRT_BOOLEAN ZRT_64TOCARD(uint32_t* u, const ZRT_Int64* x) {
  *u = x->low;
  return x->high != 0;
}

ZRT_BOOLEAN ZRT_IsNeg64(const ZRT_Int64* x) { return Negative(*x); }

int32_t ZRT_CMP64(const ZRT_Int64* x, const ZRT_Int64* y) {
  int32_t xh = static_cast<int32_t>(x->high), yh = static_cast<int32_t>(y->high);
  if (xh != yh) return xh < yh ? -1 : 1;
  if (x->low != y->low) return x->low < y->low ? -1 : 1;
  return 0;
}

// Overflow: x and y of the same sign, r of the other.
ZRT_BOOLEAN ZRT_ADD64(ZRT_Int64* r, const ZRT_Int64* x, const ZRT_Int64* y) {
  bool sx = Negative(*x), sy = Negative(*y);
  ZRT_Int64 sum = Join(AddLimbs(Split(*x), Split(*y), 0));
  *r = sum;
  return sx == sy && Negative(sum) != sx;
}

// The most negative value is its own negation: reported, r not written.
ZRT_BOOLEAN ZRT_UnMinus64(ZRT_Int64* r, const ZRT_Int64* x) {
  ZRT_Int64 neg = Negate(*x);
  if (Negative(*x) && Negative(neg)) return 1;
  *r = neg;
  return 0;
}

// |i| * u from 16-bit halves a = ahi:alo and b = bhi:blo, negated for i < 0.
// The middle column (alo*blo DIV 10000H + alo*bhi + ahi*blo) can pass 2^32,
// so it is summed in 64 bits; |i| <= 2^31 keeps the product below 2^63.
void ZRT_MUL64(ZRT_Int64* r, int32_t i, uint32_t u) {
  uint32_t a = i < 0 ? 0u - static_cast<uint32_t>(i) : static_cast<uint32_t>(i);
  uint32_t alo = a & 0xFFFF, ahi = a >> 16, blo = u & 0xFFFF, bhi = u >> 16;
  uint32_t low = alo * blo;
  uint64_t t = (low >> 16) + uint64_t(alo) * bhi + uint64_t(ahi) * blo;
  Limbs l;
  l.v[0] = low & 0xFFFF;
  l.v[1] = uint32_t(t & 0xFFFF);
  t = (t >> 16) + uint64_t(ahi) * bhi;
  l.v[2] = uint32_t(t & 0xFFFF);
  l.v[3] = uint32_t(t >> 16);
  ZRT_Int64 p = Join(l);
  *r = i < 0 ? Negate(p) : p;
}

}  // extern "C"
