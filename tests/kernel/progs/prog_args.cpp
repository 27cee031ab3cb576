// Prints its argument vector as the kernel split it, one [element] per line;
// with the arguments "halt N" it ends through ZRT_HALT(N) instead.
#include <cstdlib>
#include <cstring>

#include <qub230m/qub230m.h>

static void Main(int32_t argc, ZRT_ADDRESS argv) {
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
}

int main(int argc, char** argv) { return static_cast<int>(ZRT_StartPosix(Main, argc, argv)); }
