// String and memory primitives. Character arrays are given exactly their
// size on the heap, so the sanitizer build sees any read past an array.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "qub230m/support.h"

namespace {

// A character array of exactly `size` characters holding `text` (which
// may be shorter, with its NUL, or fill the array without one).
struct Array {
  std::unique_ptr<char[]> p;
  uint32_t size;
  Array(const std::string& text, uint32_t size_) : p(new char[size_ ? size_ : 1]), size(size_) {
    std::memset(p.get(), 'x', size);
    std::memcpy(p.get(), text.data(), std::min<size_t>(text.size(), size));
  }
  const char* c() const { return p.get(); }
};

int32_t Compare(const std::string& a, uint32_t sizeA, const std::string& b, uint32_t sizeB) {
  Array x(a, sizeA), y(b, sizeB);
  return ZRT_STRCMP_PROC(x.c(), x.size, y.c(), y.size);
}

const std::string kNul(1, '\0');

// 40 characters without a NUL whose bytes share no bit across four
// consecutive words (01H, 02H, 04H, 08H): a test of the AND of the words
// alone would see a NUL in every block.
std::string Disjoint() {
  std::string s(40, ' ');
  for (size_t j = 0; j < s.size(); ++j) s[j] = char(1 << (j / 4 % 4));
  return s;
}

TEST(Strings, Comparison) {
  struct Case {
    std::string a;
    uint32_t sizeA;
    std::string b;
    uint32_t sizeB;
    int32_t want;
  } cases[] = {
      {"ab", 2, "ab" + kNul, 5, 0},
      {"abc", 3, "ab" + kNul, 5, 1},
      {"ab" + kNul, 5, "abc", 3, -1},
      {"ab", 2, "abc", 3, -1},
      {"abc", 3, "abc", 3, 0},
      {"abc", 3, "abd", 3, -1},
      {"a\xE9", 2, "az", 2, 1},  // unsigned characters
      {"ab" + kNul + "x", 4, "ab" + kNul + "y", 4, 0},  // nothing after the NUL counts
      {"abcd" + kNul + "xyz", 8, "abcd" + kNul + "qrs", 8, 0},
      {"abcdefgh", 8, "abcdefgi", 8, -1},
      {"abcdefgh" + kNul, 12, "abcdefgh", 8, 0},
      {"abcdefghi", 12, "abcdefgh", 8, 1},
      {"", 0, "", 0, 0},
      {"", 0, kNul, 1, 0},
      {"", 0, "a", 1, -1},
      {"abc" + kNul, 4, "abd" + kNul, 4, -1},
      {"abcdefgh12345678", 16, "abcdefgh12345679", 16, -1},
      {Disjoint(), 40, Disjoint(), 40, 0},
      {Disjoint(), 40, Disjoint().substr(0, 37) + "\x7F", 40, -1},
      {Disjoint().substr(0, 37) + kNul + "a", 40, Disjoint().substr(0, 37) + kNul + "b", 40, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Compare(c.a, c.sizeA, c.b, c.sizeB), c.want) << c.a << " / " << c.b;
}

TEST(Strings, ComparisonAgreesWithBytewiseModel) {
  std::mt19937 rng(5);
  for (int n = 0; n < 20000; ++n) {
    uint32_t sizeA = rng() % 40, sizeB = rng() % 40;
    std::string a(sizeA, 'a'), b(sizeB, 'a');
    for (char& ch : a) ch = "ab\0\xF0"[rng() % 8 == 0 ? rng() % 4 : 0];
    for (char& ch : b) ch = "ab\0\xF0"[rng() % 8 == 0 ? rng() % 4 : 0];
    // model: the end of an array counts as NUL
    int32_t want = 0;
    for (uint32_t i = 0;; ++i) {
      unsigned ca = i < sizeA ? uint8_t(a[i]) : 0, cb = i < sizeB ? uint8_t(b[i]) : 0;
      if (ca != cb) { want = ca < cb ? -1 : 1; break; }
      if (ca == 0) break;
    }
    ASSERT_EQ(Compare(a, sizeA, b, sizeB), want) << sizeA << " " << sizeB;
  }
}

TEST(Strings, Length) {
  struct Case { std::string text; uint32_t size, want; } cases[] = {
      {"", 0, 0}, {kNul, 1, 0}, {"a", 1, 1}, {"abc", 3, 3}, {"abc" + kNul, 9, 3},
      {"abcd", 4, 4}, {"abcde", 5, 5}, {"abcdefg", 7, 7}, {"abcdefgh", 8, 8},
      {"abcdefgh" + kNul, 9, 8}, {"abcdefghijk", 11, 11}, {"abcd" + kNul + "ef", 7, 4},
      {"\x80\x81\x01\xFF", 4, 4}, {"\x01\x01\x01" + kNul, 4, 3},
      {Disjoint(), 40, 40}, {Disjoint().substr(0, 33) + kNul, 40, 33},
  };
  for (const Case& c : cases) {
    Array a(c.text, c.size);
    EXPECT_EQ(ZRT_LENGTH(a.c(), a.size), c.want) << c.text << " in " << c.size;
  }
  std::mt19937 rng(9);
  for (uint32_t size = 0; size < 80; ++size)
    for (uint32_t offset = 0; offset < 4; ++offset)
      for (int trial = 0; trial < 4; ++trial) {
        uint32_t nul = rng() % (size + 2);  // size or above: no NUL
        // Exactly the array and its offset, so that the sanitizer sees a
        // read of even one byte past it.
        std::unique_ptr<char[]> buf(new char[size + offset]);
        std::memset(buf.get(), '\x80', size + offset);
        if (nul < size) buf[offset + nul] = 0;
        uint32_t want = nul < size ? nul : size;
        ASSERT_EQ(ZRT_LENGTH(buf.get() + offset, size), want) << size << "/" << offset;
      }
}

TEST(Strings, Copy) {
  struct Case { std::string src; uint32_t srcSize, dstSize; std::string want; } cases[] = {
      {"abcdefghij", 10, 4, "abc"},
      {"abc", 3, 4, "abc"},
      {"abc", 3, 3, "ab"},
      {"ab" + kNul + "cd", 5, 8, "ab"},
      {"", 0, 1, ""},
      {"abc", 3, 1, ""},
  };
  for (const Case& c : cases) {
    Array src(c.src, c.srcSize), dst("", c.dstSize);
    ZRT_COPY(src.c(), src.size, dst.p.get(), dst.size);
    EXPECT_EQ(std::string(dst.c(), c.want.size() + 1), c.want + kNul)
        << c.src << " into " << c.dstSize;
  }
  char untouched = '#';
  ZRT_COPY("abc", 3, &untouched, 0);
  EXPECT_EQ(untouched, '#') << "no room even for the NUL";
  char shared[8] = "abcdef";
  ZRT_COPY(shared, 8, shared + 2, 6);
  EXPECT_STREQ(shared, "ababcde") << "overlapping arrays copy the original text";
}

TEST(Strings, CapAndMemset) {
  for (int c = 0; c < 256; ++c) {
    char want = c >= 'a' && c <= 'z' ? char(c - 0x20) : char(c);
    EXPECT_EQ(ZRT_CAP(char(c)), want) << c;
  }
  char buf[6] = "abcde";
  ZRT_MEMSET(buf + 1, 0xAB, 3);
  EXPECT_EQ(std::string(buf, 5), "a\xAB\xAB\xAB" "e");
  ZRT_MEMSET(buf, 0, 0);
  EXPECT_EQ(buf[0], 'a');
}

}  // namespace
