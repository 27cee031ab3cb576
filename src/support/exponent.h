// Exponent operations on a LONGREAL for LowReal and LowLong, done on the
// IEEE double's fields (sign 1 bit, exponent field 11 bits with bias 1023,
// fraction 52 bits). A REAL is widened to double first.
#pragma once
#include <cstdint>

namespace exponent {

// x = fraction * 2^e with 0.5 <= |fraction| < 1; zero gives (x, 0).
// Denormals are exact; infinities and NaN give (x, 1025).
double Split(double x, int32_t* e);

// x * 2^n on the exponent field, n clamped to -16000 .. 16000. Zero stays
// zero; a new exponent field of 0 or less gives 0.0, one of 2047 or more
// is trap 7. Infinities and NaN are kept for n < 0.
double Scale(double x, int32_t n);

// The fraction of x, with the sign of x; *integral := x truncated toward
// zero. For |x| >= 2^52 (infinities and NaN too) the fraction is 0, for
// |x| < 1 the integral part is 0.
double SplitIntegral(double x, double* integral);

}  // namespace exponent
