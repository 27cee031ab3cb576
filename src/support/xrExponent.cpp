// Exponent operations for LowReal and LowLong on the fields of an IEEE
// double. A denormal (exponent field 0) is first scaled by 2^64 into the
// normal range, so every finite value has a field that states its true
// binary exponent; results are then exact.
#include "qub230m/frames.h"
#include "support/exponent.h"

namespace exponent {

namespace {

constexpr uint64_t kSign = 1ull << 63, kFractionBits = (1ull << 52) - 1;
constexpr int32_t kFieldMax = 2047, kHalfField = 1022, kNormalise = 64;

inline uint64_t Bits(double x) { return __builtin_bit_cast(uint64_t, x); }
inline double Real(uint64_t b) { return __builtin_bit_cast(double, b); }
inline int32_t Field(uint64_t b) { return int32_t(b >> 52) & kFieldMax; }
inline uint64_t WithField(uint64_t b, int32_t field) {
  return (b & ~(uint64_t(kFieldMax) << 52)) | uint64_t(field) << 52;
}

// The bits of a finite nonzero x and its field, a denormal made normal
// with *shift := 64 (0 otherwise).
inline uint64_t Normalised(double x, int32_t* shift) {
  *shift = 0;
  if (Field(Bits(x)) != 0) return Bits(x);
  *shift = kNormalise;
  return Bits(x * 0x1p64);
}

inline bool ZeroOrNonFinite(uint64_t b) { return (b & ~kSign) == 0 || Field(b) == kFieldMax; }

}  // namespace

double Split(double x, int32_t* e) {
  uint64_t b = Bits(x);
  if (ZeroOrNonFinite(b)) {
    *e = (b & ~kSign) == 0 ? 0 : kFieldMax - kHalfField;
    return x;
  }
  int32_t shift;
  b = Normalised(x, &shift);
  *e = Field(b) - shift - kHalfField;
  return Real(WithField(b, kHalfField));
}

double Scale(double x, int32_t n) {
  uint64_t b = Bits(x);
  if ((b & ~kSign) == 0) return x;
  int32_t shift = 0;
  if (Field(b) == kFieldMax) {
    if (n < 0) return x;  // infinities and NaN
  } else {
    b = Normalised(x, &shift);
  }
  n = n < -16000 ? -16000 : n > 16000 ? 16000 : n;
  int32_t field = Field(b) - shift + n;
  if (field <= 0) return 0.0;
  if (field >= kFieldMax) ZRT_TRAP_F(ZRT_realValueException);
  return Real(WithField(b, field));
}

double SplitIntegral(double x, double* integral) {
  uint64_t b = Bits(x);
  int32_t e = Field(b) - 1023;  // x = 1.f * 2^e for normal x
  if (e >= 52) {
    *integral = x;
    return Real(b & kSign);
  }
  if (e < 0) {
    *integral = Real(b & kSign);
    return x;
  }
  uint64_t whole = b & ~(kFractionBits >> e);
  *integral = Real(whole);
  double fraction = x - Real(whole);
  return fraction == 0 ? Real(b & kSign) : fraction;
}

}  // namespace exponent
