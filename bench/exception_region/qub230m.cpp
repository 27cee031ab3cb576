// Workload "exception region": 50 million protected regions entered and
// left without a raise (frame, jump-buffer save, off, removal), each around
// a call of an empty procedure.
#include <qub230m/qub230m.h>

#include <cstdio>

#include "timing.h"

namespace {

constexpr int kRounds = 50000000;

__attribute__((noinline)) void Body() { asm volatile("" ::: "memory"); }

__attribute__((noinline)) void Round() {
  ZRT_Frame frame;
  ZRT_XInitHandler(&frame);
  if (ZRT_setjmp(&frame.jmpbuf) < 2) {
    Body();
    ZRT_XOFF();
  }
  ZRT_XREMOVE();
}

void Main(int32_t argc, ZRT_ADDRESS argv) {
  ZRT_BEGIN(&argc, argv, 1, 2000000, 4000000);
  double start = qubbench::Seconds();
  for (int i = 0; i < kRounds; ++i) Round();
  std::printf("note: %.2f ns per region\n", (qubbench::Seconds() - start) * 1e9 / kRounds);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) { return static_cast<int>(ZRT_StartPosix(Main, argc, argv)); }
