// Shared real kernels of the mathematics modules: inverse sine and cosine,
// the hyperbolic functions and their inverses, and e^(y ln x). Each exists
// as a REAL entry and a LONGREAL entry ("l"); both compute in extended
// precision on the unit (kernels:: below, for callers that stay extended)
// and round once to their type.
//
// The textbook formulas are kept where they are sound; where they cancel
// or overflow for valid arguments they are rewritten with the unit's exact
// forms near 0 (e^x - 1, ln(1 + x)) and with symmetry, so that arguments
// outside the domain still reach the unit as the formulas would: the root
// of a negative number (trap 7) and ln of 0 (trap 8) or of a negative
// number (trap 7).
#include "qub230m/kernel.h"
#include "qub230m/support.h"
#include "support/kernels.h"
#include "support/x87.h"

namespace kernels {

using x87::Sqrt;

namespace {

// r (not negative) with the sign of x; quiet for a NaN x.
inline long double WithSignOf(long double x, long double r) {
  return __builtin_signbit(x) ? -r : r;
}

}  // namespace

// arctan2(x, sqrt(1 - x^2)), with 1 - x^2 as (1 - x)(1 + x): exact for a
// LONGREAL x, negative for |x| > 1.
long double ArcSin(long double x) { return x87::ArcTan2(x, Sqrt((1 - x) * (1 + x))); }
long double ArcCos(long double x) { return x87::ArcTan2(Sqrt((1 - x) * (1 + x)), x); }

// ln(x + sqrt(x^2 + 1)) is odd; for a = |x| it is ln(1 + a + a^2 / (1 +
// sqrt(a^2 + 1))), which neither cancels for negative x nor loses small x.
long double ArcSinh(long double x) {
  long double a = __builtin_fabsl(x);
  long double r = x87::Greater(a, 0x1p32L) ? x87::Ln(a) + x87::Ln2()
                                           : x87::Ln1p(a + a * a / (1 + Sqrt(a * a + 1)));
  return WithSignOf(x, r);
}

// ln(x + sqrt(x^2 - 1)) as ln(1 + (x - 1) + sqrt((x - 1)(x + 1))).
long double ArcCosh(long double x) { return x87::Ln1p((x - 1) + Sqrt((x - 1) * (x + 1))); }

// 0.5 ln((1 + x) / (1 - x)) as 0.5 ln(1 + 2x / (1 - x)).
long double ArcTanh(long double x) { return 0.5L * x87::Ln1p(2 * x / (1 - x)); }

// 0.5 (e^x - e^-x) = 0.5 (E + E / (E + 1)) with E = e^|x| - 1, sign of x.
long double Sinh(long double x) {
  long double e = x87::Expm1(__builtin_fabsl(x));
  return WithSignOf(x, 0.5L * (e + e / (e + 1)));
}

long double Cosh(long double x) {
  long double e = x87::Exp(__builtin_fabsl(x));
  return 0.5L * (e + 1 / e);
}

// (e^x - e^-x) / (e^x + e^-x) = E / (E + 2) with E = e^(2|x|) - 1; from
// |x| = 32 on it is 1 to extended precision (and E would overflow later).
long double Tanh(long double x) {
  long double a = __builtin_fabsl(x);
  if (x87::Greater(a, 32)) return WithSignOf(x, 1);
  long double e = x87::Expm1(2 * a);
  return WithSignOf(x, e / (e + 2));
}

long double Pow(long double x, long double y) { return x87::Exp(y * x87::Ln(x)); }

}  // namespace kernels

namespace {

template <class T>
inline T Apply(long double (*f)(long double), T x) {
  ZRT_InitFPP();
  return x87::Narrow<T>(f(x));
}

}  // namespace

extern "C" {

float ZRT_arcsin(float x) { return Apply(kernels::ArcSin, x); }
double ZRT_arcsinl(double x) { return Apply(kernels::ArcSin, x); }
float ZRT_arccos(float x) { return Apply(kernels::ArcCos, x); }
double ZRT_arccosl(double x) { return Apply(kernels::ArcCos, x); }
float ZRT_arcsinh(float x) { return Apply(kernels::ArcSinh, x); }
double ZRT_arcsinhl(double x) { return Apply(kernels::ArcSinh, x); }
float ZRT_arccosh(float x) { return Apply(kernels::ArcCosh, x); }
double ZRT_arccoshl(double x) { return Apply(kernels::ArcCosh, x); }
float ZRT_arctanh(float x) { return Apply(kernels::ArcTanh, x); }
double ZRT_arctanhl(double x) { return Apply(kernels::ArcTanh, x); }
float ZRT_sinh(float x) { return Apply(kernels::Sinh, x); }
double ZRT_sinhl(double x) { return Apply(kernels::Sinh, x); }
float ZRT_cosh(float x) { return Apply(kernels::Cosh, x); }
double ZRT_coshl(double x) { return Apply(kernels::Cosh, x); }
float ZRT_tanh(float x) { return Apply(kernels::Tanh, x); }
double ZRT_tanhl(double x) { return Apply(kernels::Tanh, x); }

float ZRT_pow(float x, float y) {
  ZRT_InitFPP();
  return x87::Narrow<float>(kernels::Pow(x, y));
}

double ZRT_powl(double x, double y) {
  ZRT_InitFPP();
  return x87::Narrow<double>(kernels::Pow(x, y));
}

}  // extern "C"
