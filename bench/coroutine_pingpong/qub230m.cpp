// Workload "coroutine ping-pong": two coroutines with 64 KiB workspaces
// transfer to each other 10 million round trips (20 million transfers).
#include <qub230m/qub230m.h>

#include <cstdio>

namespace {

constexpr long kRounds = 10000000;
alignas(16) uint8_t pingSpace[64 * 1024], pongSpace[64 * 1024];
ZRT_Coroutine *home, *ping, *pong;
long pongs;

void Ping() {
  ZRT_Coroutine* from;
  for (long i = 0; i < kRounds; ++i) ZRT_TRANSFER(&from, pong);
  // Resumes Main after the last round; Pong stays suspended in its loop with pongs at 10,000,000.
  ZRT_TRANSFER(&from, home);
}

void Pong() {
  ZRT_Coroutine* from;
  for (;;) {
    ++pongs;
    ZRT_TRANSFER(&from, ping);
  }
}

void Main(int32_t argc, ZRT_ADDRESS argv) {
  ZRT_BEGIN(&argc, argv, 1, 2000000, 4000000);
  // Set before the first transfer, because Ping reads home to get back here.
  home = COROUTINES_CURRENT();
  COROUTINES_NEWCOROUTINE(Ping, pingSpace, sizeof pingSpace, &ping, 0);
  // pong must be set before ping is entered, as Ping's first step transfers to it.
  COROUTINES_NEWCOROUTINE(Pong, pongSpace, sizeof pongSpace, &pong, 0);
  ZRT_Coroutine* from;
  ZRT_TRANSFER(&from, ping);
  std::printf("note: %ld round trips\n", pongs);
}

}  // namespace

int main(int argc, char** argv) { return static_cast<int>(ZRT_StartPosix(Main, argc, argv)); }
