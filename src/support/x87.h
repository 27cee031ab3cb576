// The x87 unit's primitives, shared by the numeric entries and by the
// mathematics modules. Every value is extended precision (long double);
// a REAL or LONGREAL form is the same call with its argument widened and
// its result narrowed by Narrow<T>.
//
// The unit runs in the library's standard state (ZRT_InitFPP): invalid
// operation, zero divide and overflow are unmasked, so an undefined
// argument raises the unit's exception at the next waiting instruction and
// becomes trap 7 (invalid, overflow) or 8 (zero divide). Ordered
// comparisons (<, >) of a NaN are invalid operations on this unit; code
// that may meet a NaN compares with Less/Greater below, which are quiet.
#pragma once
#include <cstdint>

namespace x87 {

inline long double Ln2() { long double c; asm("fldln2" : "=t"(c)); return c; }
inline long double Log2e() { long double c; asm("fldl2e" : "=t"(c)); return c; }
inline long double Pi() { long double c; asm("fldpi" : "=t"(c)); return c; }

inline bool Less(long double a, long double b) { return __builtin_isless(a, b); }
inline bool Greater(long double a, long double b) { return __builtin_isgreater(a, b); }
inline bool LessEqual(long double a, long double b) { return __builtin_islessequal(a, b); }

// Rounds to T; a result beyond T's range is an overflow and traps here.
template <class T>
inline T Narrow(long double x) { return static_cast<T>(x); }

// arctan(a / b), quadrant by the signs of a and b.
inline long double ArcTan2(long double a, long double b) {
  long double r;
  asm("fpatan" : "=t"(r) : "0"(b), "u"(a) : "st(1)");
  return r;
}

inline long double ArcTan(long double x) { return ArcTan2(x, 1.0L); }

inline long double Sqrt(long double x) {
  long double r;
  asm("fsqrt" : "=t"(r) : "0"(x));
  return r;
}

// Integral value in the current rounding mode (nearest in the standard state).
inline long double Round(long double x) {
  long double r;
  asm("frndint" : "=t"(r) : "0"(x));
  return r;
}

// pre: the rounded x fits (otherwise an invalid operation).
inline int32_t RoundToInt32(long double x) {
  int32_t i;
  asm("fistpl %0" : "=m"(i) : "t"(x) : "st");
  return i;
}

inline int64_t RoundToInt64(long double x) {
  int64_t i;
  asm("fistpll %0" : "=m"(i) : "t"(x) : "st");
  return i;
}

inline bool IsIntegral(long double x) { return Round(x) == x; }
inline bool IsOdd(long double x) { return x != 2 * Round(x / 2); }

// x * 2^trunc(n).
inline long double Scale(long double x, long double n) {
  long double r;
  asm("fscale" : "=t"(r) : "0"(x), "u"(n));
  return r;
}

// Natural logarithm: log2(x) * ln 2. Negative x is invalid, 0 a zero divide.
inline long double Ln(long double x) {
  long double r;
  asm("fyl2x" : "=t"(r) : "0"(x), "u"(Ln2()) : "st(1)");
  return r;
}

// ln(1 + y), exact for small y: the unit's log2(1 + y) form holds only for
// |y| < 1 - sqrt(2) / 2.
inline long double Ln1p(long double y) {
  if (!Less(__builtin_fabsl(y), 0.29L)) return Ln(1 + y);
  long double r;
  asm("fyl2xp1" : "=t"(r) : "0"(y), "u"(Ln2()) : "st(1)");
  return r;
}

// 2^u split into integral part i and fraction f (|f| <= 0.5): 2^i * 2^f,
// with 2^f - 1 given by the unit. Returns 2^f - 1 and sets i. |u| is
// limited to 40000, where 2^u has left the extended range either way.
inline long double SplitPow2(long double u, long double& i) {
  if (Greater(u, 40000)) u = 40000;
  if (Less(u, -40000)) u = -40000;
  i = Round(u);
  long double r;
  asm("f2xm1" : "=t"(r) : "0"(u - i));
  return r;
}

// e^x = 2^(x log2 e).
inline long double Exp(long double x) {
  long double i, f = SplitPow2(x * Log2e(), i);
  return Scale(f + 1, i);
}

// e^x - 1, without losing digits near 0.
inline long double Expm1(long double x) {
  long double i, f = SplitPow2(x * Log2e(), i);
  return i == 0 ? f : Scale(f, i) + (Scale(1, i) - 1);
}

namespace detail {

// The trigonometric instructions take |x| < 2^63 only; beyond that x is
// first reduced modulo 2 pi (fprem1 until its C2 flag reports completion).
// Infinities and NaN pass unchanged, so the instruction itself meets them.
inline long double TrigArgument(long double x) {
  long double a = __builtin_fabsl(x);
  if (Less(a, 0x1p63L) || !Less(a, __builtin_infl())) return x;
  long double twoPi = 2 * Pi();
  uint16_t sw;
  do asm("fprem1\n\tfnstsw %%ax" : "=t"(x), "=a"(sw) : "0"(x), "u"(twoPi));
  while (sw & 0x400);
  return x;
}

}  // namespace detail

inline long double Sin(long double x) {
  long double r;
  asm("fsin" : "=t"(r) : "0"(detail::TrigArgument(x)));
  return r;
}

inline long double Cos(long double x) {
  long double r;
  asm("fcos" : "=t"(r) : "0"(detail::TrigArgument(x)));
  return r;
}

// fptan pushes 1.0 above the tangent; it is dropped.
inline long double Tan(long double x) {
  long double r;
  asm("fptan\n\tfstp %%st(0)" : "=t"(r) : "0"(detail::TrigArgument(x)));
  return r;
}

}  // namespace x87
