// Character arrays for the string tests: an array of a given capacity with
// guard bytes on both sides that no operation may touch, and open-array
// views of literals (which, as a compiler passes them, count their NUL).
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace qubtest {

struct Open {
  const char* p;
  uint32_t n;
};

// A literal as an open array: its characters and its NUL.
template <size_t N>
Open Lit(const char (&s)[N]) {
  return {s, N};
}

class Array {
 public:
  static constexpr uint32_t kMax = 48;

  // Exactly these bytes; the capacity is their count.
  explicit Array(std::string_view bytes) : n_(static_cast<uint32_t>(bytes.size())) {
    std::memset(buf_, kGuard, sizeof buf_);
    std::memcpy(data(), bytes.data(), n_);
  }
  // `text`, a NUL behind it when it is shorter than n, '#' in the rest.
  static Array Of(uint32_t n, std::string_view text) {
    std::string bytes(n, '#');
    bytes.replace(0, std::min<size_t>(text.size(), n), text.substr(0, n));
    if (text.size() < n) bytes[text.size()] = '\0';
    return Array(bytes);
  }

  char* data() { return buf_ + kPad; }
  const char* data() const { return buf_ + kPad; }
  uint32_t size() const { return n_; }
  Open open() const { return {data(), n_}; }
  std::string Bytes() const { return std::string(data(), n_); }
  std::string Text() const { return std::string(data(), strnlen(data(), n_)); }
  bool Intact() const {
    static const std::string guards(sizeof buf_, kGuard);
    return std::memcmp(buf_, guards.data(), kPad) == 0 &&
           std::memcmp(buf_ + kPad + n_, guards.data(), sizeof buf_ - kPad - n_) == 0;
  }

 private:
  static constexpr char kGuard = '\xA5';
  static constexpr uint32_t kPad = 8;

  char buf_[kPad + kMax + kPad];
  uint32_t n_;
};

using Op = std::function<void(Array&)>;

// One table row: an operation on a destination of capacity `cap` that
// holds `before` (Array::Of), and every byte of the array afterwards.
struct ArrayCase {
  const char* what;
  uint32_t cap;
  std::string_view before;
  Op op;
  std::string_view after;
};

inline void ExpectCases(std::initializer_list<ArrayCase> cases) {
  for (const ArrayCase& c : cases) {
    Array a = Array::Of(c.cap, c.before);
    c.op(a);
    EXPECT_EQ(a.Bytes(), std::string(c.after)) << c.what;
    EXPECT_TRUE(a.Intact()) << c.what << ": wrote outside the array";
  }
}

}  // namespace qubtest
