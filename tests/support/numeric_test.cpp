// Real-to-whole conversions, powers, the shared real kernels and the
// exponent operations. Values are compared with the C library's functions.
// Each of our calls runs in the unit's standard state under a SIGFPE
// handler that records the unit exception it raised and leaves the call,
// as the trap machinery does: a valid argument must raise none, an
// undefined one the exception of its trap (7 for invalid operation and
// overflow, 8 for zero divide).
#include <gtest/gtest.h>

#include <csetjmp>
#include <csignal>
#include <cmath>
#include <functional>
#include <limits>

#include "kernel/fpu.h"
#include "qub230m/qub230m.h"
#include "support/exponent.h"

namespace {

// TrapOf fills this before it calls f, and OnFpe jumps back through it. There is one buffer, so
// calls of TrapOf must not nest.
sigjmp_buf fpeJump;
// Carries the signal's cause from the handler to TrapOf; volatile because it is written
// asynchronously to the code that reads it.
volatile int fpeCode;

// Leaves by a jump, since a plain return would go back to the interrupted code with the cause of
// the fault still in place.
void OnFpe(int, siginfo_t* info, void*) {
  fpeCode = info->si_code;
  siglongjmp(fpeJump, 1);
}

// The trap f raises through the unit: 0 for none, 7 or 8.
int TrapOf(const std::function<void()>& f) {
  // Every call starts from the standard state, so a control word or flag left by an earlier case
  // cannot change the outcome.
  ZRT_InitFPP();
  struct sigaction action = {}, old;
  action.sa_sigaction = OnFpe;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigaction(SIGFPE, &action, &old);
  // Needs no volatile: it is not changed between sigsetjmp and the jump, so its value is still
  // defined afterwards.
  int trap = 0;
  // Returns 0 when the buffer is set and 1 when OnFpe jumps back. The nonzero second argument also
  // saves the signal mask and restores it on the jump. The rest of f is abandoned, so f must not
  // hold objects whose destructors have to run.
  if (sigsetjmp(fpeJump, 1) == 0) {
    f();
  } else {
    // The abandoned call may have left the unit in any state, so it is cleared before further real
    // arithmetic.
    ZRT_ClearFPP();
    // Only the zero-divide code maps to 8; every other SIGFPE cause is reported as 7.
    trap = fpeCode == FPE_FLTDIV ? 8 : 7;
  }
  sigaction(SIGFPE, &old, nullptr);
  return trap;
}

// Value of f and its trap.
template <class T>
std::pair<T, int> Checked(const std::function<T()>& f) {
  // Written inside the protected call and read after a possible jump, hence volatile. If f traps
  // before the assignment, the zero it starts with is returned, so callers must look at the trap
  // as well as the value.
  volatile T r{};
  int trap = TrapOf([&] { r = f(); });
  return {r, trap};
}

// Value of a reference function with every unit exception masked, and
// whether it raised invalid, zero divide or overflow.
template <class T>
std::pair<T, bool> Reference(const std::function<T()>& f) {
  ZRT_InitFPP();
  // A mask of 0 selects no bits to change, so this only reads the current control word for the
  // restore below.
  uint32_t saved = kernel::ExchangeControlWord(0, 0);
  // Sets the six x87 exception masks, so the reference function returns a NaN or infinity where it
  // would otherwise raise SIGFPE.
  kernel::ExchangeControlWord(0x3F, 0x3F);
  // Drops old status flags so that those read after f belong to f alone.
  asm volatile("fnclex" ::: "memory");
  volatile T r = f();
  uint16_t status;
  // The flags are read and cleared while the exceptions are still masked. Were they left set,
  // restoring the control word would unmask them and a later x87 instruction would fault.
  asm volatile("fnstsw %0\n\tfnclex" : "=m"(status) : : "memory");
  kernel::ExchangeControlWord(saved, 0xFFFF);
  // 0x0D is invalid (1), zero divide (4) and overflow (8). The denormal, underflow and inexact
  // flags are ignored, as ordinary results raise them too.
  return {r, (status & 0x0D) != 0};
}

// Error in steps of the gap just above want. For want = 1 the gap is 2^-52, so the next double
// below 1 counts as 0.5. Equal values, including equal infinities, return 0 before the division; a
// NaN in got yields NaN, which fails the EXPECT_LE of the callers.
double Ulps(double got, double want) {
  if (got == want) return 0;
  return std::fabs(got - want) / std::fabs(std::nextafter(want, INFINITY) - want);
}

// The same measure with float spacing: nextafter gets two floats here, so the step is a float's.
// Using Ulps instead would measure a float result against the much finer double spacing.
float FloatUlps(float got, float want) {
  if (got == want) return 0;
  return std::fabs(got - want) / std::fabs(std::nextafter(want, INFINITY) - want);
}

TEST(Conversions, Table) {
  constexpr uint32_t kMax = UINT32_MAX;
  // The int64_t result lets INTEGER and CARDINAL cases share one column: -3 and 3000000000 both
  // fit. ENTIER rounds down (-2.5 gives -3) while TRUNCI and TRUNCC cut toward zero (-2.7 gives
  // -2). The bounds apply loosely: 4.7 with bounds 5 and 10 is expected to give 4 without a trap.
  struct Case { const char* what; std::function<int64_t()> f; int64_t want; } cases[] = {
      {"ENTIER(-0.5)", [] { return ZRT_ENTIER(-0.5); }, -1},
      {"ENTIER(2147483647.0)", [] { return ZRT_ENTIER(2147483647.0); }, 2147483647},
      {"ENTIER(-2147483648.0)", [] { return ZRT_ENTIER(-2147483648.0); }, INT32_MIN},
      {"ENTIER(2.5)", [] { return ZRT_ENTIER(2.5); }, 2},
      {"ENTIER(-2.5)", [] { return ZRT_ENTIER(-2.5); }, -3},
      {"ENTIER(-3.0)", [] { return ZRT_ENTIER(-3.0); }, -3},
      {"ENTIER(-0.0)", [] { return ZRT_ENTIER(-0.0); }, 0},
      {"ENTIER(2147483646.9)", [] { return ZRT_ENTIER(2147483646.9); }, 2147483646},
      {"TRUNCI(-2.7, -10, 10)", [] { return ZRT_TRUNCI(-2.7, -10, 10); }, -2},
      {"TRUNCI(10.4, -10, 10)", [] { return ZRT_TRUNCI(10.4, -10, 10); }, 10},
      {"TRUNCI(2.7, -10, 10)", [] { return ZRT_TRUNCI(2.7, -10, 10); }, 2},
      {"TRUNCI(-10.5, -10, 10)", [] { return ZRT_TRUNCI(-10.5, -10, 10); }, -10},
      {"TRUNCI(-0.9, -10, 10)", [] { return ZRT_TRUNCI(-0.9, -10, 10); }, 0},
      {"TRUNCI(4.7, 5, 10)", [] { return ZRT_TRUNCI(4.7, 5, 10); }, 4},
      {"TRUNCC(3.9, 0, 10)", [] { return ZRT_TRUNCC(3.9, 0, 10); }, 3},
      {"TRUNCC(4.7, 5, 10)", [] { return ZRT_TRUNCC(4.7, 5, 10); }, 4},
      {"TRUNCC(-0.25, 0, 10)", [] { return ZRT_TRUNCC(-0.25, 0, 10); }, 0},
      {"TRUNCC(4294967295.0, 0, max)", [] { return ZRT_TRUNCC(4294967295.0, 0, kMax); }, kMax},
      {"TRUNCC(3e9 + 0.7, 0, max)", [] { return ZRT_TRUNCC(3e9 + 0.7, 0, kMax); }, 3000000000},
  };
  for (const Case& c : cases) {
    auto [value, trap] = Checked<int64_t>(c.f);
    EXPECT_EQ(value, c.want) << c.what;
    // Needed beside the value check, because a trapped call also returns 0 and would pass as a
    // case that wants 0.
    EXPECT_EQ(trap, 0) << c.what;
  }
}

TEST(Conversions, HoldInEveryRoundingMode) {
  ZRT_InitFPP();
  // Values of the x87 rounding-control field: nearest, down, up and toward zero.
  for (uint32_t mode : {0x000u, 0x400u, 0x800u, 0xC00u}) {
    uint32_t saved = kernel::ExchangeControlWord(0, 0);
    // The mask 0xC00 limits the change to the rounding field, leaving precision and exception
    // masks as they were.
    kernel::ExchangeControlWord(mode, 0xC00);
    // The fractions tell the modes apart: -0.3 must give -1 from ENTIER and 0 from TRUNCI,
    // whichever way the unit rounds. 1e9 + 0.5 truncates exactly to the upper bound passed to
    // TRUNCI.
    for (double x : {-2.5, -2.0, -0.3, 0.0, 0.3, 2.0, 2.5, 1e9 + 0.5}) {
      EXPECT_EQ(ZRT_ENTIER(x), int32_t(std::floor(x))) << x << " mode " << mode;
      EXPECT_EQ(ZRT_TRUNCI(x, -10, 1000000000), int32_t(std::trunc(x))) << x << " mode " << mode;
    }
    kernel::ExchangeControlWord(saved, 0xFFFF);
  }
}

struct PowerCase {
  const char* what;
  std::function<double()> f;
  double want;
  double ulps;  // allowed error; 0: exact
};

TEST(Powers, Table) {
  // Zero bases differ by routine: EXPRR(0, -1) is expected to give 0 quietly, whereas EXPRI(0, -1)
  // traps in UndefinedArgumentsTrap. Likewise EXPRI accepts -2 with exponent 3 but traps with 9.
  // Keep such pairs in step when changing either table.
  PowerCase cases[] = {
      {"EXPRI(-2, 3)", [] { return ZRT_EXPRI(-2.0, 3); }, -8.0, 0},
      {"EXPRI(x, 0)", [] { return ZRT_EXPRI(0.0, 0); }, 1.0, 0},
      {"EXPRI(1.1, 8)", [] { return ZRT_EXPRI(1.1, 8); }, std::pow(1.1, 8), 1},
      {"EXPRI(2, 10)", [] { return ZRT_EXPRI(2.0, 10); }, 1024.0, 1},
      {"EXPRI(2, -2)", [] { return ZRT_EXPRI(2.0, -2); }, 0.25, 1},
      {"EXPRI(10, -300)", [] { return ZRT_EXPRI(10.0, -300); }, 1e-300, 4},
      {"EXPRR(-8, 3)", [] { return ZRT_EXPRR(-8.0, 3.0); }, -512.0, 1},
      {"EXPRR(-8, 2)", [] { return ZRT_EXPRR(-8.0, 2.0); }, 64.0, 1},
      {"EXPRR(-2, -1)", [] { return ZRT_EXPRR(-2.0, -1.0); }, -0.5, 1},
      {"EXPRR(0, -1)", [] { return ZRT_EXPRR(0.0, -1.0); }, 0.0, 0},
      {"EXPRR(-0, 2.5)", [] { return ZRT_EXPRR(-0.0, 2.5); }, 0.0, 0},
      {"EXPRR(x, -0)", [] { return ZRT_EXPRR(-3.0, -0.0); }, 1.0, 0},
      {"EXPRR(2, 0.5)", [] { return ZRT_EXPRR(2.0, 0.5); }, std::sqrt(2.0), 1},
      {"EXPRR(1e10, 30)", [] { return ZRT_EXPRR(1e10, 30.0); }, 1e300, 4},
      {"powl(3, 4)", [] { return ZRT_powl(3.0, 4.0); }, 81.0, 1},
      {"powl(10, 0.5)", [] { return ZRT_powl(10.0, 0.5); }, std::sqrt(10.0), 1},
  };
  for (const PowerCase& c : cases) {
    auto [value, trap] = Checked<double>(c.f);
    // With an allowance of 0 this demands equality, since Ulps returns 0 only for equal values.
    EXPECT_LE(Ulps(value, c.want), c.ulps) << c.what << " = " << value;
    EXPECT_EQ(trap, 0) << c.what;
  }
}

// Widens both parts to the long type so that the four Pow wrappers return one type and fit the
// same table.
ZRT_LongComplex PowCI(ZRT_Complex z, int32_t n) {
  ZRT_Complex r;
  ZRT__EXPCI(&r, &z, n);
  return {r.re, r.im};
}

ZRT_LongComplex PowCR(ZRT_Complex z, double y) {
  ZRT_Complex r;
  ZRT__EXPCR(&r, &z, y);
  return {r.re, r.im};
}

ZRT_LongComplex PowLI(ZRT_LongComplex z, int32_t n) {
  ZRT__EXPLI(&z, &z, n);  // the result may be the operand
  return z;
}

ZRT_LongComplex PowLR(ZRT_LongComplex z, double y) {
  ZRT_LongComplex r;
  ZRT__EXPLR(&r, &z, y);
  return r;
}

TEST(Powers, ComplexTable) {
  // EXPLI((3, 4), 9) can be checked by squaring: the square is (-7, 24), the fourth power (-527,
  // -336), the eighth (164833, 354144), and one more factor (3, 4) gives (-922077, 1721764).
  // EXPLR((-4, 0), 0.5) wants the principal root (0, 2).
  struct Case { const char* what; std::function<ZRT_LongComplex()> f; double re, im; } cases[] = {
      {"EXPCI((0, 1), 2)", [] { return PowCI({0, 1}, 2); }, -1, 0},
      {"EXPLI((0, 1), 2)", [] { return PowLI({0, 1}, 2); }, -1, 0},
      {"EXPLI((1, 1), 8)", [] { return PowLI({1, 1}, 8); }, 16, 0},
      {"EXPLI(z, 0)", [] { return PowLI({0, 0}, 0); }, 1, 0},
      {"EXPLI((1, 1), -2)", [] { return PowLI({1, 1}, -2); }, 0, -0.5},
      {"EXPLI((3, 4), 9)", [] { return PowLI({3, 4}, 9); }, -922077, 1721764},
      {"EXPCR((0, 0), 2.5)", [] { return PowCR({0, 0}, 2.5); }, 0, 0},
      {"EXPCR((0, 4), 2)", [] { return PowCR({0, 4}, 2); }, -16, 0},
      {"EXPLR((0, -0), 1e-300)", [] { return PowLR({0, -0.0}, 1e-300); }, 0, 0},
      {"EXPLR((-4, 0), 0.5)", [] { return PowLR({-4, 0}, 0.5); }, 0, 2},
      {"EXPLR((0, 2), 3)", [] { return PowLR({0, 2}, 3); }, 0, -8},
      {"EXPLR((3, 4), 2)", [] { return PowLR({3, 4}, 2); }, -7, 24},
  };
  for (const Case& c : cases) {
    ZRT_LongComplex r{};
    // Calls TrapOf directly: Checked stores its result in a volatile T, which suits numbers but
    // not a plain struct.
    int trap = TrapOf([&] { r = c.f(); });
    // The tolerance is absolute near zero and relative for large parts: 1e-14 when 0 is wanted,
    // about 9.2e-9 for -922077. A purely relative one would reject tiny rounding residue in a part
    // that should be 0.
    EXPECT_NEAR(r.re, c.re, 1e-14 * (1 + std::fabs(c.re))) << c.what;
    EXPECT_NEAR(r.im, c.im, 1e-14 * (1 + std::fabs(c.im))) << c.what;
    EXPECT_EQ(trap, 0) << c.what;
  }
}

TEST(Powers, UndefinedArgumentsTrap) {
  // A zero base gives 8 even with some positive exponents, as in EXPRI(0, 9) and powl(0, 2). The
  // square of 1e30 is 1e60, which a double could hold but a float part cannot, so EXPCI must
  // report overflow.
  struct Case { const char* what; std::function<void()> f; int trap; } cases[] = {
      {"EXPRI(-2, 9)", [] { ZRT_EXPRI(-2.0, 9); }, 7},
      {"EXPRI(0, 9)", [] { ZRT_EXPRI(0.0, 9); }, 8},
      {"EXPRI(0, -1)", [] { ZRT_EXPRI(0.0, -1); }, 8},
      {"EXPRI(10, 400)", [] { ZRT_EXPRI(10.0, 400); }, 7},
      {"EXPRR(10, 400)", [] { ZRT_EXPRR(10.0, 400.0); }, 7},
      {"EXPCR((0, 0), -1)", [] { ZRT_Complex z{0, 0}, r; ZRT__EXPCR(&r, &z, -1); }, 8},
      {"EXPCI((0, 0), -1)", [] { ZRT_Complex z{0, 0}, r; ZRT__EXPCI(&r, &z, -1); }, 8},
      {"EXPCI((1e30, 0), 2)", [] { ZRT_Complex z{1e30f, 0}, r; ZRT__EXPCI(&r, &z, 2); }, 7},
      {"powl(-1, 0.5)", [] { ZRT_powl(-1.0, 0.5); }, 7},
      {"powl(0, 2)", [] { ZRT_powl(0.0, 2.0); }, 8},
  };
  for (const Case& c : cases) EXPECT_EQ(TrapOf(c.f), c.trap) << c.what;
}

// One function in its double and float forms, both judged against the same double reference.
struct Kernel {
  const char* name;
  double (*ours)(double);
  float (*oursReal)(float);
  double (*ref)(double);
};

// The std functions are overloaded; these wrappers give each a single double signature whose
// address fits Kernel::ref.
double Asinh(double x) { return std::asinh(x); }
double Acosh(double x) { return std::acosh(x); }
double Atanh(double x) { return std::atanh(x); }
double Sinh(double x) { return std::sinh(x); }
double Cosh(double x) { return std::cosh(x); }
double Tanh(double x) { return std::tanh(x); }
double Asin(double x) { return std::asin(x); }
double Acos(double x) { return std::acos(x); }

const Kernel kKernels[] = {
    {"arcsin", ZRT_arcsinl, ZRT_arcsin, Asin},     {"arccos", ZRT_arccosl, ZRT_arccos, Acos},
    {"arcsinh", ZRT_arcsinhl, ZRT_arcsinh, Asinh}, {"arccosh", ZRT_arccoshl, ZRT_arccosh, Acosh},
    {"arctanh", ZRT_arctanhl, ZRT_arctanh, Atanh}, {"sinh", ZRT_sinhl, ZRT_sinh, Sinh},
    {"cosh", ZRT_coshl, ZRT_cosh, Cosh},           {"tanh", ZRT_tanhl, ZRT_tanh, Tanh},
};

// Arguments inside each domain, from tiny to large: where the textbook
// formulas cancel (near 0, large negative arcsinh) or overflow (tanh).
TEST(Kernels, AgreeWithTheCLibraryInsideTheirDomains) {
  const double args[] = {1e-300, -1e-20, 1e-9, -1e-4, 0.1,  -0.3,   0.5,   -0.7,  0.9,   0.999999,
                         1.0,    -1.0,   1.5,  2.0,   -3.0, 10.0,   30.0,  -100., 700.0, -1e10,
                         1e300,  20000.0};
  // Every kernel gets every argument, and the reference decides which ones count: 1.5 is skipped
  // for arcsin but compared for arcsinh.
  for (const Kernel& k : kKernels) {
    for (double x : args) {
      auto [refValue, refUndefined] = Reference<double>([&] { return k.ref(x); });
      if (refUndefined || std::isinf(refValue)) continue;  // outside the domain or the range
      auto [value, trap] = Checked<double>([&] { return k.ours(x); });
      EXPECT_EQ(trap, 0) << k.name << "(" << x << ")";
      EXPECT_LE(Ulps(value, refValue), 3)
          << k.name << "(" << x << ") = " << value << ", wants " << refValue;
      // The largest float is about 3.4e38, so 1e300 has no float counterpart and is tested in
      // double only.
      if (std::fabs(x) > 3e38) continue;
      float xf = float(x);
      // The reference takes xf rather than x, so rounding 0.1 to float is not charged to the
      // kernel. The narrowing sits inside the lambda so that Reference sees its overflow:
      // cosh(-100) is about 1.3e43, fine as a double but too large for a float, and is skipped.
      auto [refReal, refRealUndefined] = Reference<float>([&] { return float(k.ref(xf)); });
      if (refRealUndefined || std::isinf(refReal)) continue;
      auto [real, realTrap] = Checked<float>([&] { return k.oursReal(xf); });
      EXPECT_EQ(realTrap, 0) << k.name << "(" << xf << "f)";
      EXPECT_LE(FloatUlps(real, refReal), 1) << k.name << "(" << xf << "f) = " << real;
    }
  }
}

TEST(Kernels, SignsOfZeroAndOddSymmetry) {
  // signbit is needed because -0.0 compares equal to 0.0.
  EXPECT_TRUE(std::signbit(ZRT_arcsinhl(-0.0)));
  EXPECT_TRUE(std::signbit(ZRT_sinhl(-0.0)));
  EXPECT_TRUE(std::signbit(ZRT_tanhl(-0.0)));
  // e^20000 exceeds even the x87 extended range, so a quotient of exponentials would fail here;
  // the result must be exactly -1.
  EXPECT_EQ(ZRT_tanhl(-20000.0), -1.0);
  // For x = -1e10 the 1 in x*x + 1 is lost to rounding, and x + sqrt(x*x + 1) would cancel to 0.
  // Exact equality with the mirrored positive argument rules that out.
  EXPECT_EQ(ZRT_arcsinhl(-1e10), -ZRT_arcsinhl(1e10));
  EXPECT_EQ(ZRT_arccosl(-1.0), std::acos(-1.0));
  EXPECT_EQ(ZRT_arcsinl(1.0), std::asin(1.0));
}

TEST(Kernels, OutsideTheirDomainsTrap) {
  // arctanh has poles at 1 and -1, which count as zero divide (8), while arguments beyond them are
  // invalid (7). cosh(100f) overflows only because its result must fit a float.
  struct Case { const char* what; std::function<void()> f; int trap; } cases[] = {
      {"arcsin(1.5)", [] { ZRT_arcsinl(1.5); }, 7},
      {"arccos(-1.5f)", [] { ZRT_arccos(-1.5f); }, 7},
      {"arccosh(0.5)", [] { ZRT_arccoshl(0.5); }, 7},
      {"arccosh(-1)", [] { ZRT_arccoshl(-1.0); }, 7},
      {"arccosh(-2)", [] { ZRT_arccoshl(-2.0); }, 7},
      {"arctanh(1)", [] { ZRT_arctanhl(1.0); }, 8},
      {"arctanh(-1)", [] { ZRT_arctanhl(-1.0); }, 8},
      {"arctanh(2)", [] { ZRT_arctanhl(2.0); }, 7},
      {"arctanh(-2)", [] { ZRT_arctanhl(-2.0); }, 7},
      {"cosh(1000)", [] { ZRT_coshl(1000.0); }, 7},
      {"sinh(-1000)", [] { ZRT_sinhl(-1000.0); }, 7},
      {"cosh(100f)", [] { ZRT_cosh(100.0f); }, 7},
      {"pow(-2f, 0.5f)", [] { ZRT_pow(-2.0f, 0.5f); }, 7},
      {"pow(0f, 1f)", [] { ZRT_pow(0.0f, 1.0f); }, 8},
  };
  for (const Case& c : cases) EXPECT_EQ(TrapOf(c.f), c.trap) << c.what;
}

TEST(ExponentOperations, SplitAndScale) {
  const double denormal = std::numeric_limits<double>::denorm_min();
  // Split must return a fraction of magnitude 0.5 up to but not including 1, with x = fraction *
  // 2^e; zero keeps its sign and gets e = 0. The smallest denormal, 2^-1074, is thus 0.5 *
  // 2^-1073. The last row divides in two steps because 2^1024 is not a finite double.
  struct Case { double x; double fraction; int32_t e; } split[] = {
      {1.0, 0.5, 1}, {0.0, 0.0, 0}, {-0.0, -0.0, 0}, {-3.0, -0.75, 2}, {0.375, 0.75, -1},
      {denormal, 0.5, -1073}, {std::ldexp(0.75, -1030), 0.75, -1030},
      {1e308, 1e308 / 0x1p1000 / 0x1p24, 1024},
  };
  for (const Case& c : split) {
    // No case expects 99, so an exponent that Split failed to write would be noticed.
    int32_t e = 99;
    double f = exponent::Split(c.x, &e);
    EXPECT_EQ(f, c.fraction) << c.x;
    EXPECT_EQ(std::signbit(f), std::signbit(c.fraction)) << c.x;
    EXPECT_EQ(e, c.e) << c.x;
  }
  // Results below the normal range are expected to become 0: 2^-1022 is kept, 2^-1023 is not, and
  // the smallest denormal doubled still gives 0. Denormal operands are nevertheless read
  // correctly, as 2^-1074 scaled by 1074 gives 1.
  struct ScaleCase { double x; int32_t n; double want; } scale[] = {
      {1.0, 10, 1024.0}, {1.0, -20000, 0.0}, {0.0, 20000, 0.0}, {-3.0, -1, -1.5},
      {denormal, 1074, 1.0}, {denormal, 1, 0.0}, {std::ldexp(0.75, -1030), 1030, 0.75},
      {1.0, -1022, std::ldexp(1.0, -1022)},
      {1.0, -1023, 0.0}, {1.0, 1023, std::ldexp(1.0, 1023)},
  };
  for (const ScaleCase& c : scale)
    EXPECT_EQ(exponent::Scale(c.x, c.n), c.want) << c.x << " * 2^" << c.n;
  EXPECT_TRUE(std::isinf(exponent::Scale(INFINITY, -5)));
}

TEST(ExponentOperations, SplitIntegral) {
  // The integral part is cut toward zero and the fraction is what remains: -3.75 splits into -3
  // and -0.75. 2^52 - 0.5 is the largest double that has a fraction; from 2^52 on, doubles are
  // whole and the fraction must be a zero.
  struct Case { double x, integral, fraction; } cases[] = {
      {3.75, 3.0, 0.75}, {-3.75, -3.0, -0.75}, {0.5, 0.0, 0.5}, {-0.5, -0.0, -0.5},
      {-3.0, -3.0, -0.0}, {0x1p52 + 1, 0x1p52 + 1, 0.0}, {-0x1p60, -0x1p60, -0.0},
      {INFINITY, INFINITY, 0.0}, {0x1p52 - 0.5, 0x1p52 - 1, 0.5},
  };
  for (const Case& c : cases) {
    double integral = 99;
    double fraction = exponent::SplitIntegral(c.x, &integral);
    EXPECT_EQ(integral, c.integral) << c.x;
    EXPECT_EQ(fraction, c.fraction) << c.x;
    // Catches a zero of the wrong sign, which the equality above lets through: -3.0 must leave
    // -0.0.
    EXPECT_EQ(std::signbit(fraction), std::signbit(c.x)) << "fraction has the sign of " << c.x;
  }
  double integral;
  // A NaN is passed on through the integral part, with a fraction of 0. This call also has to come
  // first, as it gives integral its value.
  EXPECT_EQ(exponent::SplitIntegral(NAN, &integral), 0.0);
  EXPECT_TRUE(std::isnan(integral));
}

}  // namespace
