// The showcase: what a compiled Modula-2 program does with the run-time
// library, written by hand in C++ the way the compiler would emit it.
// It grows with the library; each stage prints what it shows.
#include <qub230m/qub230m.h>

namespace {

void Say(const char* text) {
  ZRT_StdOutS(text, 0);
  ZRT_StdOutN();
}

void Stage(const char* name) {
  ZRT_StdOutN();
  ZRT_StdOutS("== ", 0);
  Say(name);
}

void ShowArguments(int32_t argc, char** argv) {
  Stage("start-up");
  ZRT_StdOutS("argument count:", 16);
  ZRT_StdOutD(static_cast<uint32_t>(argc), 4);
  ZRT_StdOutN();
  for (int32_t i = 0; i < argc; ++i) {
    ZRT_StdOutS("  argv[", 0);
    ZRT_StdOutD(static_cast<uint32_t>(i), 0);
    ZRT_StdOutS("] = ", 0);
    Say(argv[i]);
  }
}

void ShowConsole() {
  Stage("console output");
  ZRT_StdOutS("decimal, width 8:", 20);
  ZRT_StdOutD(4711, 8);
  ZRT_StdOutN();
  ZRT_StdOutS("hexadecimal:", 20);
  ZRT_StdOutH(0xC0FFEE, 0);
  ZRT_StdOutN();
}

void Main(int32_t argc, ZRT_ADDRESS argv) {
  ZRT_BEGIN(&argc, argv, 1, 2000000, 4000000);
  Say("QUB230M showcase");
  ShowArguments(argc, static_cast<char**>(argv));
  ShowConsole();
  Stage("end");
  Say("main procedure returns; the exit chain ends the program with code 0");
}

}  // namespace

int main(int argc, char** argv) { return static_cast<int>(ZRT_StartPosix(Main, argc, argv)); }
