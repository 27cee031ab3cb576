/* A C program built against the installed library: the headers compile as
 * C (their record layouts are checked by static assertions), the program
 * starts the way a compiled program does and writes through the kernel. */
#include <qub230m/qub230m.h>

static void Main(int32_t argc, ZRT_ADDRESS argv) {
  char** args = (char**)argv;
  ZRT_StdOutS("consumer:", 0);
  for (int32_t i = 1; i < argc; ++i) {
    ZRT_StdOutS(" ", 0);
    ZRT_StdOutS(args[i], 0);
  }
  ZRT_StdOutN();
}

int main(int argc, char** argv) { return (int)ZRT_StartPosix(Main, argc, argv); }
