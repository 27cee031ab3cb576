// Workload "exception raise": 2 million exceptions, each raised one call
// below the protected region that handles it (frame, jump-buffer save, the
// raise through the run-time source, the handler, removal).
#include <qub230m/qub230m.h>

#include <cstdio>

#include "timing.h"

namespace {

constexpr int kRounds = 2000000;
int handled;

__attribute__((noinline)) void Raise(int i) {
  if (i >= 0) ZRT_TRAP_F(ZRT_wholeValueException);
}

__attribute__((noinline)) void Round(int i) {
  ZRT_Frame frame;
  ZRT_XInitHandler(&frame);
  if (ZRT_setjmp(&frame.jmpbuf) < 2) {
    Raise(i);
    ZRT_XOFF();
  } else {
    handled += frame.source->number == ZRT_wholeValueException;
  }
  ZRT_XREMOVE();
}

void Main(int32_t argc, ZRT_ADDRESS argv) {
  ZRT_BEGIN(&argc, argv, 1, 2000000, 4000000);
  double start = qubbench::Seconds();
  for (int i = 0; i < kRounds; ++i) Round(i);
  double ns = (qubbench::Seconds() - start) * 1e9 / kRounds;
  std::printf("note: %.1f ns per raise, %d handled\n", ns, handled);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) { return static_cast<int>(ZRT_StartPosix(Main, argc, argv)); }
