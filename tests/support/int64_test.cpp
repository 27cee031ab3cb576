// 64-bit integers in the two-word layout: the listed edge cases, and every
// operation against native 64-bit arithmetic on a few million operands
// drawn to hit the sign and carry boundaries often.
#include <gtest/gtest.h>

#include <cstdint>

#include "qub230m/support.h"

namespace {

// The cast to uint64_t makes the shift bring in zeros, and each narrowing keeps one 32-bit half.
// -1 becomes {0xFFFFFFFF, 0xFFFFFFFF} and kMin becomes {0x80000000, 0}.
ZRT_Int64 Make(int64_t v) { return {uint32_t(uint64_t(v) >> 32), uint32_t(v)}; }
// Inverse of Make. The high word is widened before the shift so that its bits land in the upper
// half.
int64_t Value(const ZRT_Int64& x) { return int64_t(uint64_t(x.high) << 32 | x.low); }

constexpr int64_t kMin = INT64_MIN, kMax = INT64_MAX;

TEST(Int64, EdgeCases) {
  int32_t i = 0;
  ZRT_Int64 minusOne = Make(-1), twoTo31 = {0, 0x80000000u};
  EXPECT_FALSE(ZRT_64TOINT(&i, &minusOne));
  EXPECT_EQ(i, -1);
  EXPECT_TRUE(ZRT_64TOINT(&i, &twoTo31));

  // Overflow is expected when sign-extending the low word does not give the value back. 0xFFFFFFFF
  // has a zero high word, yet its low word reads as -1, so it must be reported.
  struct ToInt { int64_t v; bool overflow; } toInt[] = {
      {INT32_MAX, false}, {INT32_MIN, false}, {int64_t(INT32_MIN) - 1, true},
      {0, false}, {0xFFFFFFFFll, true}, {-0x100000000ll, true}, {kMin, true}};
  for (const ToInt& c : toInt) {
    ZRT_Int64 x = Make(c.v);
    EXPECT_EQ(ZRT_64TOINT(&i, &x), c.overflow) << c.v;
    EXPECT_EQ(i, int32_t(c.v)) << "low word in every case";
  }

  // 12345 is a marker: -kMin does not fit in 64 bits, and the marker must survive the failed call.
  ZRT_Int64 most = Make(kMin), r = Make(12345);
  EXPECT_TRUE(ZRT_UnMinus64(&r, &most));
  EXPECT_EQ(Value(r), 12345) << "not written on overflow";
  ZRT_Int64 zero = Make(0);
  EXPECT_FALSE(ZRT_UnMinus64(&r, &zero));
  EXPECT_EQ(Value(r), 0);

  ZRT_Int64 max = Make(kMax), one = Make(1);
  EXPECT_TRUE(ZRT_ADD64(&r, &max, &one));
  EXPECT_EQ(Value(r), kMin) << "wrapped sum is stored";
  EXPECT_FALSE(ZRT_ADD64(&r, &most, &max));
  EXPECT_EQ(Value(r), -1);

  // The second factor is unsigned: 0xFFFFFFFF counts as 4294967295, not as -1.
  ZRT_MUL64(&r, INT32_MIN, 0xFFFFFFFFu);
  EXPECT_EQ(Value(r), int64_t(INT32_MIN) * 0xFFFFFFFFll);
  ZRT_MUL64(&r, INT32_MAX, 0xFFFFFFFFu);
  EXPECT_EQ(Value(r), int64_t(INT32_MAX) * 0xFFFFFFFFll) << "middle column carries past 2^32";
}

// splitmix64: cheap, full-period operands.
struct Rng {
  uint64_t s;
  uint64_t Next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform values, values near a word boundary, and the extremes.
  int64_t Operand() {
    static const int64_t edges[] = {0, 1, -1, kMin, kMax, INT32_MAX, INT32_MIN, 0xFFFFFFFFll,
                                    0x100000000ll, -0x100000000ll, 0xFFFFll, 0x10000ll};
    // The two lowest bits pick the kind of operand: a quarter edges, a quarter sign-extended
    // 32-bit values, half full 64-bit values from a second draw.
    uint64_t r = Next();
    switch (r & 3) {
      case 0:  // an edge, or up to 2 away (wrapping)
        // Unsigned arithmetic lets the offset of -2 to 2 wrap: kMax plus 2 becomes kMin + 1.
        return int64_t(uint64_t(edges[(r >> 2) % std::size(edges)]) + (r >> 8) % 5 - 2);
      case 1: return int64_t(int32_t(r >> 32));
      default: return int64_t(Next());
    }
  }
};

// One operation's result against the reference; gtest's assertions are
// kept for the failure, the loop itself only compares.
#define AGREE(got, want, what)                                           \
  if ((got) != (want)) {                                                 \
    FAIL() << what << ": got " << int64_t(got) << ", want " << int64_t(want); \
  }

TEST(Int64, AgreesWithNativeArithmetic) {
  // The fixed seed gives every run the same operands, so a reported failure can be repeated.
  Rng rng{2024};
  for (int n = 0; n < 1500000; ++n) {
    int64_t a = rng.Operand(), b = rng.Operand();
    ZRT_Int64 x = Make(a), y = Make(b), r;

    bool ovf = ZRT_ADD64(&r, &x, &y);
    // The reference adds as unsigned because signed overflow is undefined in C++.
    AGREE(Value(r), int64_t(uint64_t(a) + uint64_t(b)), a << " + " << b);
    AGREE(ovf, __builtin_add_overflow_p(a, b, int64_t(0)), "overflow of " << a << " + " << b);

    r = Make(77);
    ovf = ZRT_UnMinus64(&r, &x);
    AGREE(ovf, a == kMin, "overflow of -" << a);
    AGREE(Value(r), a == kMin ? 77 : -a, "-" << a);

    int32_t i = int32_t(a);
    uint32_t u = uint32_t(b);
    ZRT_MUL64(&r, i, u);
    // The product cannot overflow the reference: its magnitude is at most 2^31 * (2^32 - 1), below
    // 2^63.
    AGREE(Value(r), int64_t(i) * int64_t(u), i << " * " << u);

    AGREE(ZRT_CMP64(&x, &y), a < b ? -1 : a > b ? 1 : 0, a << " <> " << b);
    AGREE(ZRT_IsNeg64(&x), a < 0, a << " < 0");

    int32_t asInt;
    uint32_t asCard;
    AGREE(ZRT_64TOINT(&asInt, &x), a != int64_t(int32_t(a)), a << " outside INTEGER");
    AGREE(asInt, int32_t(a), a << " as INTEGER");
    // A CARDINAL needs a zero high word, so every negative value counts as overflow.
    AGREE(ZRT_64TOCARD(&asCard, &x), (uint64_t(a) >> 32) != 0, a << " outside CARDINAL");
    AGREE(asCard, uint32_t(a), a << " as CARDINAL");

    ZRT_INTTO64(&r, i);
    AGREE(Value(r), int64_t(i), "INTEGER " << i);
    ZRT_CARDTO64(&r, u);
    AGREE(Value(r), int64_t(u), "CARDINAL " << u);
  }
}

TEST(Int64, ResultMayAliasAnOperand) {
  // Here the low words carry: 0xFFFFFFFB + 7 leaves 2 and carries 1 into the high word, so an
  // operand word overwritten too early would show.
  ZRT_Int64 x = Make(-5), y = Make(7);
  ZRT_ADD64(&x, &x, &y);
  EXPECT_EQ(Value(x), 2);
  ZRT_UnMinus64(&x, &x);
  EXPECT_EQ(Value(x), -2);
}

}  // namespace
