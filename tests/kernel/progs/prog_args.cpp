// Prints its argument vector as the kernel split it, one [element] per line;
// with the arguments "halt N" it ends through ZRT_HALT(N) instead.
#include <cstdlib>
#include <cstring>

#include <qub230m/qub230m.h>

static void Main(int32_t argc, ZRT_ADDRESS argv) {
  ZRT_BEGIN(&argc, argv, 1, 2000000, 4000000);
  char** args = static_cast<char**>(argv);
  ZRT_StdOutS("argc=", 0);
  ZRT_StdOutD(static_cast<uint32_t>(argc), 0);
  ZRT_StdOutN();
  for (int32_t i = 0; i < argc; ++i) {
    ZRT_StdOutS("[", 0);
    ZRT_StdOutS(args[i], 0);
    ZRT_StdOutS("]", 0);
    ZRT_StdOutN();
  }
  if (argc == 3 && std::strcmp(args[1], "halt") == 0) ZRT_HALT(std::atoi(args[2]));
  if (argc == 2 && std::strcmp(args[1], "stack") == 0) {
    // A heap reference kept only in a local of the main procedure must lie
    // inside the main coroutine's stack range.
    volatile uint32_t local = 0;
    bool covered = reinterpret_cast<uintptr_t>(&local) < ZRT_GetCurrent()->stackBottom;
    ZRT_StdOutS(covered ? "covered" : "not covered", 0);
    ZRT_StdOutN();
  }
}

int main(int argc, char** argv) { return static_cast<int>(ZRT_StartPosix(Main, argc, argv)); }
