// Shared driver of the string workloads (length_NNNN, strcmp_NNNN): one
// operation on strings of a fixed number of characters, the way compiled
// code calls it: an array of the text and its NUL, the array's size given.
// Sixteen strings at every alignment are taken in turn; the operation is
// called through a volatile pointer so that no implementation is inlined
// or folded. The run prints its checksum and the time per call.
#pragma once
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace bench {

constexpr int kStrings = 16;
constexpr char kText[] = "The quick brown fox jumps over the lazy dog, 0123456789 times. ";

// Calls in one run: about 4e9 characters' worth, at least a million, so
// that process start-up is lost in the noise.
inline uint32_t Calls(uint32_t length) {
  uint32_t n = 4000000000u / (length + 40);
  return n < 1000000 ? 1000000 : n;
}

// kStrings arrays holding the same length characters of text and a NUL,
// at offsets 0 to 3.
inline std::vector<const char*> Strings(uint32_t length, std::vector<char>& store) {
  store.assign(kStrings * (length + 8), 0);
  std::vector<const char*> s;
  for (int i = 0; i < kStrings; ++i) {
    char* p = store.data() + i * (length + 8) + i % 4;
    for (uint32_t j = 0; j < length; ++j) p[j] = kText[j % (sizeof kText - 1)];
    p[length] = 0;
    s.push_back(p);
  }
  return s;
}

inline double Seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

inline int Report(uint32_t length, uint32_t calls, uint64_t sum, double start) {
  std::printf("note: %u characters, %.2f ns per call, checksum %llu\n", length,
              (Seconds() - start) * 1e9 / calls, static_cast<unsigned long long>(sum));
  return 0;
}

// len(s, size): length of s within its array of size characters.
template <class Length>
int LengthWorkload(uint32_t length, Length len) {
  std::vector<char> store;
  std::vector<const char*> s = Strings(length, store);
  uint32_t calls = Calls(length);
  uint64_t sum = 0;
  double start = Seconds();
  for (uint32_t i = 0; i < calls; ++i) sum += len(s[i % kStrings], length + 1);
  return Report(length, calls, sum, start);
}

// cmp(a, sizeA, b, sizeB) on two equal strings in separate arrays, one
// character apart in alignment: every character is compared.
template <class Compare>
int CompareWorkload(uint32_t length, Compare cmp) {
  std::vector<char> storeA, storeB;
  std::vector<const char*> a = Strings(length, storeA), b = Strings(length, storeB);
  uint32_t calls = Calls(length);
  uint64_t sum = 0;
  double start = Seconds();
  for (uint32_t i = 0; i < calls; ++i)
    sum += uint32_t(cmp(a[i % kStrings], length + 1, b[(i + 1) % kStrings], length + 1)) + 1;
  return Report(length, calls, sum, start);
}

}  // namespace bench
