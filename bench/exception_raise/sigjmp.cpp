// Workload "exception raise" with the C library's sigsetjmp/siglongjmp: 2
// million jumps, each from one call below the sigsetjmp. The signal mask is
// saved and restored, as a raise that may leave a signal handler needs; the
// note gives the mask-less pair too.
#include <csetjmp>
#include <cstdio>

#include "timing.h"

namespace {

constexpr int kRounds = 2000000;
int handled;
sigjmp_buf env;

__attribute__((noinline)) void Raise(int i) {
  if (i >= 0) siglongjmp(env, 1);
}

__attribute__((noinline)) void Round(int i, int saveMask) {
  if (sigsetjmp(env, saveMask) == 0) Raise(i);
  else ++handled;
}

double Run(int saveMask, int rounds) {
  double start = qubbench::Seconds();
  for (int i = 0; i < rounds; ++i) Round(i, saveMask);
  return (qubbench::Seconds() - start) * 1e9 / rounds;
}

}  // namespace

int main() {
  double masked = Run(1, kRounds);
  double bare = Run(0, kRounds / 20);  // a small share of the time: the mask-less pair
  std::printf("note: %.1f ns per jump with the signal mask, %.1f ns without, %d handled\n", masked,
              bare, handled);
}
