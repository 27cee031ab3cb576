// The showcase: what a compiled Modula-2 program does with the run-time
// library, written by hand in C++ the way the compiler emits it. Two modules,
// Numbers and Greeting (which imports Numbers), and the main module. It grows
// with the library; each stage prints what it shows.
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

// --- module Numbers: registers a descriptor and a finalizer ---------------
uint8_t onceNumbers;
uint32_t numbersGlobals[] = {ZRT_PL_END};
ZRT_ModuleDesc numbersModule = {nullptr, nullptr, "Numbers", numbersGlobals, nullptr, nullptr,
                                nullptr};
void NumbersFinal() { Say("  finalizer of Numbers (initialised first, finalized last)"); }

void Numbers_BEGIN() {
  if (onceNumbers) return;
  onceNumbers = 1;
  ZRT_MODULEXE(&numbersModule);
  ZRT_FINALEXE(NumbersFinal);
  Say("  body of Numbers: registered its module descriptor and a finalizer");
}

// --- module Greeting: imports Numbers ---------------------------------------
uint8_t onceGreeting;
void GreetingFinal() { Say("  finalizer of Greeting"); }

void Greeting_BEGIN() {
  if (onceGreeting) return;
  onceGreeting = 1;
  Numbers_BEGIN();
  ZRT_FINALEXE(GreetingFinal);
  Say("  body of Greeting (after the body of Numbers, which it imports)");
}

// --- main module -----------------------------------------------------------
void ShowArguments(int32_t argc, char** argv) {
  Stage("start-up: the argument vector as the kernel split it");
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

void ShowModules() {
  Stage("module bodies, imports first; the module list");
  Greeting_BEGIN();
  Greeting_BEGIN();  // a second call returns at once
  for (ZRT_ModuleDesc* m = ZRT_MODULES; m != nullptr; m = m->next) {
    ZRT_StdOutS("  registered module: ", 0);
    Say(m->name);
  }
}

void ShowConsole() {
  Stage("console output");
  ZRT_StdOutS("  decimal, width 8:", 22);
  ZRT_StdOutD(4711, 8);
  ZRT_StdOutN();
  ZRT_StdOutS("  hexadecimal:", 22);
  ZRT_StdOutH(0xC0FFEE, 0);
  ZRT_StdOutN();
}

void LastWords() { Say("  exit procedure: the program ends with code 0"); }

void Main(int32_t argc, ZRT_ADDRESS argv) {
  ZRT_atexit(LastWords);
  ZRT_BEGIN(&argc, argv, 1, 2000000, 4000000);
  Say("QUB230M showcase");
  ShowArguments(argc, static_cast<char**>(argv));
  ShowModules();
  ShowConsole();
  Stage("end: the exit chain runs the finalizers in reverse order");
}

}  // namespace

int main(int argc, char** argv) { return static_cast<int>(ZRT_StartPosix(Main, argc, argv)); }
