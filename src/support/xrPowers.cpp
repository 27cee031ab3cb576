// Powers for compiled code: x^n and x^y of LONGREAL, z^n and z^y of
// COMPLEX and LONGCOMPLEX.
//
// Small whole exponents (0 to 8) are repeated products; everything else
// goes through logarithms, e^(y ln x), so a base the logarithm does not
// take surfaces from the unit: negative as trap 7, zero as trap 8. The
// unit computes in extended precision; each result is rounded once to its
// type, where an overflow is trap 7.
#include "qub230m/frames.h"
#include "qub230m/kernel.h"
#include "qub230m/support.h"
#include "support/kernels.h"
#include "support/x87.h"

namespace {

constexpr int32_t kMaxProductExponent = 8;

inline bool SmallExponent(int32_t n) { return n >= 0 && n <= kMaxProductExponent; }

struct Cplx {
  long double re, im;
};

// z^n by n products, from (1, 0).
Cplx Product(Cplx z, int32_t n) {
  Cplx r = {1, 0};
  for (int32_t i = 0; i < n; ++i) r = {z.re * r.re - z.im * r.im, z.im * r.re + z.re * r.im};
  return r;
}

// z^y in polar form: |z|^y at the angle y arg z. z = 0 raised to a y > 0
// (sign clear and a high word not 0: neither +0 nor a tiny denormal) is 0;
// any other exponent of 0 reaches ln 0.
Cplx Polar(Cplx z, double y) {
  uint64_t bits = __builtin_bit_cast(uint64_t, y);
  uint32_t high = uint32_t(bits >> 32);
  if (z.re == 0 && z.im == 0 && (high >> 31) == 0 && high != 0) return {0, 0};
  long double m = kernels::Pow(x87::Sqrt(z.re * z.re + z.im * z.im), y);
  long double arg = z.re == 0 && z.im == 0 ? 0 : x87::ArcTan2(z.im, z.re);
  long double theta = y * arg;
  return {m * x87::Cos(theta), m * x87::Sin(theta)};
}

template <class C>
inline Cplx Widen(const C& z) { return {z.re, z.im}; }

// The narrowing store into the caller's record is the last unit operation
// of a power; FWAIT makes an overflow there trap here, inside the call, and
// not at the caller's next real operation (or never).
template <class C>
inline void Store(C* r, Cplx v) {
  using T = decltype(r->re);
  T re = x87::Narrow<T>(v.re), im = x87::Narrow<T>(v.im);
  r->re = re;
  r->im = im;
  asm volatile("fwait" ::: "memory");
}

template <class C>
void PowerWhole(C* r, const C* z, int32_t n) {
  ZRT_InitFPP();
  Store(r, SmallExponent(n) ? Product(Widen(*z), n) : Polar(Widen(*z), n));
}

template <class C>
void PowerReal(C* r, const C* z, double y) {
  ZRT_InitFPP();
  Store(r, Polar(Widen(*z), y));
}

}  // namespace

extern "C" {

double ZRT_EXPRI(double x, int32_t n) {
  ZRT_InitFPP();
  if (!SmallExponent(n)) return x87::Narrow<double>(kernels::Pow(x, n));
  long double r = 1;
  for (int32_t i = 0; i < n; ++i) r *= x;
  return x87::Narrow<double>(r);
}

// y = 0 gives 1 and a zero base 0 (for every other y, negative ones too).
// A negative base takes integral exponents only (trap 7 otherwise) and
// gives |x|^y, negated for odd y. A NaN base gives NaN.
double ZRT_EXPRR(double x, double y) {
  ZRT_InitFPP();
  if (y == 0) return 1.0;
  if (x == 0) return 0.0;
  if (!x87::Less(x, 0)) return x87::Narrow<double>(kernels::Pow(x, y));
  if (!x87::IsIntegral(y)) ZRT_TRAP_F(ZRT_realValueException);
  long double r = kernels::Pow(-static_cast<long double>(x), y);
  return x87::Narrow<double>(x87::IsOdd(y) ? -r : r);
}

void ZRT__EXPCI(ZRT_Complex* r, const ZRT_Complex* z, int32_t n) { PowerWhole(r, z, n); }
void ZRT__EXPCR(ZRT_Complex* r, const ZRT_Complex* z, double y) { PowerReal(r, z, y); }
void ZRT__EXPLI(ZRT_LongComplex* r, const ZRT_LongComplex* z, int32_t n) { PowerWhole(r, z, n); }
void ZRT__EXPLR(ZRT_LongComplex* r, const ZRT_LongComplex* z, double y) { PowerReal(r, z, y); }

}  // extern "C"
