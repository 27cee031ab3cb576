// Workload "heap churn": 10,000 live blocks; each of 10 million steps frees
// a random live block and allocates one of a random size (70% of 8..80
// bytes, 25% of 81..3960, 5% of 3961..16384), writing one byte into it.
// The generator is deterministic, so every implementation sees the same
// sequence. An implementation supplies Alloc(size) and Free(p). Two more
// workloads take their sizes from one range only, to show what each costs:
// "heap_churn_small" 8..80 bytes, "heap_churn_medium" 81..3960.
#pragma once
#include <cstdint>
#include <cstdio>

namespace churn {

constexpr int kLive = 10000;
constexpr int kSteps = 10000000;

struct Random {
  uint32_t x = 2463534242u;
  uint32_t Next() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  }
  uint32_t Below(uint32_t n) { return uint32_t(uint64_t(Next()) * n >> 32); }
};

enum class Sizes { kMixed, kSmall, kMedium };

inline uint32_t Size(Random& r, Sizes sizes) {
  if (sizes == Sizes::kSmall) return 8 + r.Below(73);
  if (sizes == Sizes::kMedium) return 81 + r.Below(3880);
  uint32_t pick = r.Below(100);
  if (pick < 70) return 8 + r.Below(73);
  if (pick < 95) return 81 + r.Below(3880);
  return 3961 + r.Below(12424);
}

template <class Heap>
int Run(Heap& heap, Sizes sizes) {
  static char* live[kLive];
  Random r;
  uint32_t sum = 0;
  for (auto& p : live) {
    p = static_cast<char*>(heap.Alloc(Size(r, sizes)));
    if (p == nullptr) return 1;
    *p = 1;
  }
  for (int step = 0; step < kSteps; ++step) {
    char*& p = live[r.Below(kLive)];
    sum += uint8_t(*p);
    heap.Free(p);
    p = static_cast<char*>(heap.Alloc(Size(r, sizes)));
    if (p == nullptr) return 1;
    *p = char(step);
  }
  for (auto& p : live) heap.Free(p);
  std::printf("note: checksum %u\n", sum);
  return 0;
}

}  // namespace churn
