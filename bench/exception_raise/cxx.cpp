// Workload "exception raise" with C++ exceptions: 2 million throws, each
// caught one call up.
#include <cstdio>

#include "timing.h"

namespace {

constexpr int kRounds = 2000000;
int handled;

struct Exception {
  unsigned number;
  const char* message;
};

__attribute__((noinline)) void Raise(int i) {
  if (i >= 0) throw Exception{5, "whole overflow"};
}

__attribute__((noinline)) void Round(int i) {
  try {
    Raise(i);
  } catch (const Exception& e) {
    handled += e.number == 5;
  }
}

}  // namespace

int main() {
  double start = qubbench::Seconds();
  for (int i = 0; i < kRounds; ++i) Round(i);
  double ns = (qubbench::Seconds() - start) * 1e9 / kRounds;
  std::printf("note: %.1f ns per throw, %d handled\n", ns, handled);
}
