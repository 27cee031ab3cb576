// Word shifts and rotations, and sets of more than 32 elements, checked
// against a model that holds a set as one bool per element.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "qub230m/support.h"

namespace {

// The second argument is the word's width in bits and the third a signed count, left when positive
// and right when negative. Bits outside the width are dropped before and after the move: LSH of
// 0FFH by 4 in 8 bits gives 0FF0H, cut to 0F0H. A rotation takes its count modulo the width, so
// -17 in 8 bits is one step right and turns 81H into 0C0H.
TEST(WordShifts, Table) {
  struct Case { const char* what; uint32_t got, want; } cases[] = {
      {"LSH(80000000H, 32, -1)", ZRT_LSH(0x80000000u, 32, -1), 0x40000000u},
      {"LSH(1, 8, 8)", ZRT_LSH(1, 8, 8), 0},
      {"LSH(1, 8, 7)", ZRT_LSH(1, 8, 7), 0x80},
      {"LSH(0FFH, 8, 4)", ZRT_LSH(0xFF, 8, 4), 0xF0},
      {"LSH(1FFH, 8, 0) masks first", ZRT_LSH(0x1FF, 8, 0), 0xFF},
      {"LSH(80H, 8, -7)", ZRT_LSH(0x80, 8, -7), 1},
      {"LSH(80H, 8, -8)", ZRT_LSH(0x80, 8, -8), 0},
      {"LSH(1, 32, 31)", ZRT_LSH(1, 32, 31), 0x80000000u},
      {"LSH(x, 32, 32)", ZRT_LSH(0xFFFFFFFFu, 32, 32), 0},
      {"LSH(x, 32, minimum)", ZRT_LSH(0xFFFFFFFFu, 32, INT32_MIN), 0},
      {"ROT(1, 8, -1)", ZRT_ROT(1, 8, -1), 0x80},
      {"ROT(80H, 8, 1)", ZRT_ROT(0x80, 8, 1), 1},
      {"ROT(81H, 8, 9)", ZRT_ROT(0x81, 8, 9), 0x03},
      {"ROT(81H, 8, -17)", ZRT_ROT(0x81, 8, -17), 0xC0},
      {"ROT(101H, 8, 0) masks first", ZRT_ROT(0x101, 8, 0), 1},
      {"ROT(1, 32, -1)", ZRT_ROT(1, 32, -1), 0x80000000u},
      {"ROT(x, 32, minimum)", ZRT_ROT(0x12345678u, 32, INT32_MIN), 0x12345678u},
      {"ROT(1, 1, 5)", ZRT_ROT(1, 1, 5), 1},
      {"ROT(5, 3, 1)", ZRT_ROT(5, 3, 1), 3},
      {"ASH(-8, -1)", uint32_t(ZRT_ASH(-8, -1)), uint32_t(-4)},
      {"ASH(3, 4)", uint32_t(ZRT_ASH(3, 4)), 48},
      {"ASH(-1, -31)", uint32_t(ZRT_ASH(-1, -31)), uint32_t(-1)},
      {"ASH(1, 33) counts mod 32", uint32_t(ZRT_ASH(1, 33)), 2},
      {"ASH(-64, -33)", uint32_t(ZRT_ASH(-64, -33)), uint32_t(-32)},
      {"ASH(5, -32)", uint32_t(ZRT_ASH(5, -32)), 5},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// A set of n elements as the library holds it, with garbage in the bits of
// the last word beyond n (they are not elements).
struct Set {
  uint32_t n;
  // One word more than n elements need, left at zero as a guard: a write past the last word lands
  // here and can be checked.
  std::vector<uint32_t> w;
  explicit Set(uint32_t n_) : n(n_), w((n_ + 31) / 32 + 1, 0) {
    // With n = 40 word 1 starts as 0FFFFFF00H. When n is a multiple of 32 no spare bits exist, and
    // without the test this line would fill the guard word.
    if (n % 32) w[n / 32] = ~0u << (n % 32);
  }
  bool Has(uint32_t e) const { return w[e / 32] >> (e % 32) & 1; }
  std::vector<bool> Elements() const {
    std::vector<bool> v(n);
    for (uint32_t e = 0; e < n; ++e) v[e] = Has(e);
    return v;
  }
  uint32_t* data() { return w.data(); }
};

Set Random(uint32_t n, std::mt19937& rng) {
  Set s(n);
  for (uint32_t e = 0; e < n; ++e)
    if (rng() & 1) ZRT_INCL(s.data(), e, uint16_t(n));
  return s;
}

TEST(LargeSets, LongsetEdges) {
  Set a(10), b(10), c(10);
  ZRT_LONGSET(a.data(), 3, 3, 10);
  EXPECT_EQ(a.Elements(), (std::vector<bool>{0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  ZRT_LONGSET(b.data(), 0, 9, 10);
  EXPECT_EQ(b.Elements(), std::vector<bool>(10, true));
  for (uint32_t lo : {0u, 5u, 31u, 32u, 63u, 64u}) {
    // Both bounds are inclusive. 31..32 crosses from the last bit of one word to the first of the
    // next, 95 and 127 end on the last bit of a word, and 199 is the last element.
    for (uint32_t hi : {lo, lo + 1, 95u, 127u, 199u}) {
      if (hi < lo) continue;
      Set s(200);
      ZRT_LONGSET(s.data(), lo, hi, 200);
      for (uint32_t e = 0; e < 200; ++e)
        ASSERT_EQ(s.Has(e), e >= lo && e <= hi) << lo << ".." << hi << " " << e;
    }
  }
}

TEST(LargeSets, ComparisonsIgnoreBitsBeyondTheLastElement) {
  Set a(63), b(63);
  ZRT_LONGSET(a.data(), 0, 62, 63);
  ZRT_LONGSET(b.data(), 0, 61, 63);
  EXPECT_FALSE(ZRT_SET_EQU(a.data(), b.data(), 63)) << "differ only in element 62";
  EXPECT_TRUE(ZRT_SET_LEQ(b.data(), a.data(), 63));
  EXPECT_FALSE(ZRT_SET_LEQ(a.data(), b.data(), 63));

  Set empty(40), full(40), complement(40);
  // Clearing the garbage first makes the complement's word 1 all ones, so it surely differs from
  // the 0FFH that full.w[1] is cut to below.
  empty.w[1] = 0;
  ZRT_COMPLEMENT(complement.data(), empty.data(), 2);
  ZRT_LONGSET(full.data(), 0, 39, 40);
  full.w[1] &= 0xFF;  // same elements, other garbage
  EXPECT_TRUE(ZRT_SET_EQU(complement.data(), full.data(), 40));
  EXPECT_TRUE(ZRT_SET_LEQ(complement.data(), full.data(), 40));
  EXPECT_TRUE(ZRT_SET_EQU(a.data(), b.data(), 0)) << "no elements to compare";
}

TEST(LargeSets, InclExclAndWordOperations) {
  std::mt19937 rng(7);
  for (uint32_t n : {33u, 64u, 100u, 1000u}) {
    Set a = Random(n, rng), b = Random(n, rng);
    // The word operations take a count of words, while ZRT_INCL and ZRT_EXCL take a count of
    // elements.
    uint32_t w = (n + 31) / 32;
    Set d(n);
    auto ea = a.Elements(), eb = b.Elements();
    using Entry = void (*)(uint32_t*, const uint32_t*, const uint32_t*, uint16_t);
    struct Op { Entry f; bool (*m)(bool, bool); } ops[] = {
        {ZRT_AND, [](bool x, bool y) { return x && y; }},
        {ZRT_OR, [](bool x, bool y) { return x || y; }},
        {ZRT_XOR, [](bool x, bool y) { return x != y; }},
        {ZRT_BIC, [](bool x, bool y) { return x && !y; }},
    };
    for (const Op& op : ops) {
      op.f(d.data(), a.data(), b.data(), uint16_t(w));
      for (uint32_t e = 0; e < n; ++e) ASSERT_EQ(d.Has(e), op.m(ea[e], eb[e])) << n << " " << e;
    }
    // n is at least 33, so elements n - 1 and 0 lie in different words.
    ZRT_EXCL(a.data(), n - 1, uint16_t(n));
    ZRT_INCL(a.data(), 0, uint16_t(n));
    EXPECT_FALSE(a.Has(n - 1));
    EXPECT_TRUE(a.Has(0));
  }
}

// d := a with element e moved to e + k (shift) or (e + k) MOD n (rotation).
std::vector<bool> Moved(const std::vector<bool>& a, int64_t k, bool rotate) {
  int64_t n = int64_t(a.size());
  std::vector<bool> d(a.size());
  for (int64_t e = 0; e < n; ++e) {
    // The remainder in C++ takes the sign of the dividend, hence the second step: for n = 5, e =
    // 1, k = -3 it goes from -2 to 3. The 64-bit sum cannot overflow even at the extreme counts.
    int64_t t = rotate ? ((e + k) % n + n) % n : e + k;
    if (a[e] && t >= 0 && t < n) d[t] = true;
  }
  return d;
}

TEST(LargeSets, ShiftsAndRotationsMatchTheModel) {
  std::mt19937 rng(11);
  for (uint32_t n : {1u, 5u, 31u, 32u, 33u, 63u, 64u, 65u, 100u, 256u, 1000u}) {
    for (int32_t k : {0, 1, -1, 3, -5, 31, -31, 32, -32, 33, 64, -65, 99, -100, 999, 1000, 5000,
                      INT32_MIN, INT32_MAX}) {
      Set a = Random(n, rng);
      uint32_t w = (n + 31) / 32;
      for (bool rotate : {false, true}) {
        // A fresh d for each operation has its garbage bits set, so the check that they end up
        // cleared means something.
        Set d(n);
        (rotate ? ZRT_ROTL : ZRT_LSHL)(d.data(), a.data(), uint16_t(n), k);
        ASSERT_EQ(d.Elements(), Moved(a.Elements(), k, rotate))
            << (rotate ? "ROTL" : "LSHL") << " n=" << n << " k=" << k;
        // For a multiple of 32 the shift would be by 0 and would test real elements.
        if (n % 32) {
          ASSERT_EQ(d.w[w - 1] >> (n % 32), 0u) << "bits beyond n are cleared";
        }
        ASSERT_EQ(d.w[w], 0u) << "nothing written past the last word";
        Set same = a;  // destination = source
        (rotate ? ZRT_ROTL : ZRT_LSHL)(same.data(), same.data(), uint16_t(n), k);
        ASSERT_EQ(same.Elements(), d.Elements()) << "in place, n=" << n << " k=" << k;
      }
    }
  }
}

TEST(LargeSets, OverlappingShiftReadsTheOriginal) {
  std::mt19937 rng(3);
  // Six words: the source is words 0 to 3 and the destination words 1 to 4. A plain upward pass
  // would overwrite word 1 before reading it.
  Set a = Random(64 * 3, rng);
  std::vector<bool> all = a.Elements(), src(all.begin(), all.begin() + 128);
  // destination one word above the source, overlapping its upper word
  ZRT_LSHL(a.data() + 1, a.data(), 128, 5);
  std::vector<bool> got(128);
  // The destination starts at word 1, so its element e is element 32 + e of a.
  for (uint32_t e = 0; e < 128; ++e) got[e] = a.Has(32 + e);
  EXPECT_EQ(got, Moved(src, 5, false));
}

}  // namespace
