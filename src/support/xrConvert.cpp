// Real-to-whole conversions for compiled code, with the language's range
// checks (trap 1, "expression out of bounds"). The exported entries
// (xrConvert.S) send a NaN, quiet or signalling, to the trap before it is
// ever loaded, so it never meets the unit's invalid-operation exception.
// Each result is the unit's rounding to nearest, corrected by one toward
// the wanted direction, so the conversions hold in any rounding mode.
#include "qub230m/frames.h"
#include "qub230m/support.h"
#include "support/x87.h"

namespace {

inline void CheckRange(long double x, long double lo, long double hi) {
  if (!x87::LessEqual(lo, x) || !x87::LessEqual(x, hi)) ZRT_TRAP_F(ZRT_rangeException);
}

// The largest integral value not above x.
inline long double Floor(long double x) {
  long double r = x87::Round(x);
  return r > x ? r - 1 : r;
}

}  // namespace

extern "C" {

// Hidden bodies of ZRT_ENTIER, ZRT_TRUNCI and ZRT_TRUNCC (xrConvert.S).
[[noreturn]] __attribute__((visibility("hidden"))) void support_RangeTrap() {
  ZRT_TRAP_F(ZRT_rangeException);
}

__attribute__((visibility("hidden"))) int32_t support_Entier(double x) {
  CheckRange(x, -2147483648.0L, 2147483647.0L);
  return x87::RoundToInt32(Floor(x));
}

// Toward zero: for x <= 0 (either zero included) the rounding is raised
// when it fell below x, otherwise lowered when it rose above.
__attribute__((visibility("hidden"))) int32_t support_TruncI(double x, int32_t lo, int32_t hi) {
  CheckRange(x, lo - 0.5L, hi + 0.5L);
  long double r = x87::Round(x);
  if (x <= 0) {
    if (r < x) r += 1;
  } else if (r > x) {
    r -= 1;
  }
  return x87::RoundToInt32(r);
}

// Rounded down, as a CARDINAL. The range lets x reach lo - 0.5, so for lo
// = 0 a small negative x is admitted: it gives 0 (its truncation), not the
// wrapped value of -1.
__attribute__((visibility("hidden"))) uint32_t support_TruncC(double x, uint32_t lo,
                                                               uint32_t hi) {
  CheckRange(x, lo - 0.5L, hi + 0.5L);
  long double r = Floor(x);
  if (r < 0) r = 0;
  return static_cast<uint32_t>(x87::RoundToInt64(r));
}

}  // extern "C"
