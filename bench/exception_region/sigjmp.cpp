// Workload "exception region" with the C library: 50 million sigsetjmp
// calls without the signal mask, each around a call of an empty procedure.
#include <csetjmp>
#include <cstdio>

#include "timing.h"

namespace {

constexpr int kRounds = 50000000;
sigjmp_buf env;

__attribute__((noinline)) void Body() { asm volatile("" ::: "memory"); }

__attribute__((noinline)) void Round() {
  if (sigsetjmp(env, 0) == 0) Body();
}

}  // namespace

int main() {
  double start = qubbench::Seconds();
  for (int i = 0; i < kRounds; ++i) Round();
  std::printf("note: %.2f ns per region\n", (qubbench::Seconds() - start) * 1e9 / kRounds);
}
