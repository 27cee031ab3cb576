// Exercises the exit chain; the first argument picks the scenario:
//   order      exit procedures and finalizers A, B, C, normal end
//   halt       the same, ending with HALT(5)
//   haltfinal  finalizer B calls HALT(3)
//   ninth      registers exit procedures until the table refuses one
//   cyclic     module bodies that import each other
//   raisec     finalizer C (not the last to run) raises trap 5
//   raisea     finalizer A (the last to run) raises trap 5
// Every procedure prints its name and what TERMINATION reports.
#include <cstring>

#include <qub230m/qub230m.h>

namespace {

void Say(const char* name) {
  ZRT_StdOutS(name, 0);
  ZRT_StdOutS(TERMINATION_IsTerminating() ? " terminating" : " running", 0);
  ZRT_StdOutS(TERMINATION_HasHalted() ? " halted" : "", 0);
  ZRT_StdOutN();
}

void A() { Say("A"); }
void B() { Say("B"); }
void C() { Say("C"); }
void RaisingA() { Say("A"); ZRT_TRAP_F(5); }
void RaisingC() { Say("C"); ZRT_TRAP_F(5); }
void HaltingB() { Say("B"); ZRT_HALT(3); }
void Late() { Say("late"); }
void Early() { Say("early"); ZRT_atexit(Late); }
void Exit1() { Say("exit1"); }

uint8_t onceX, onceY;
void Y_BEGIN();
void X_BEGIN() {
  if (onceX) return;
  onceX = 1;
  ZRT_BEGINDLL(1, 2000000, 4000000);
  Y_BEGIN();
  Say("X body");
}
void Y_BEGIN() {
  if (onceY) return;
  onceY = 1;
  ZRT_BEGINDLL(1, 2000000, 4000000);
  X_BEGIN();
  Say("Y body");
}

void Main(int32_t argc, ZRT_ADDRESS argv) {
  ZRT_atexit(Early);  // before ZRT_BEGIN: runs after the finalization runner
  ZRT_BEGIN(&argc, argv, 1, 2000000, 4000000);
  const char* mode = argc > 1 ? static_cast<char**>(argv)[1] : "";
  if (std::strcmp(mode, "cyclic") == 0) {
    X_BEGIN();
    X_BEGIN();
    Y_BEGIN();
    return;
  }
  if (std::strcmp(mode, "ninth") == 0) {
    for (int i = 0; i < 8; ++i) {
      ZRT_StdOutD(ZRT_atexit(Exit1), 0);
      ZRT_StdOutN();
    }
    return;
  }
  ZRT_atexit(Exit1);
  ZRT_FINALEXE(std::strcmp(mode, "raisea") == 0 ? RaisingA : A);
  ZRT_FINALEXE(std::strcmp(mode, "haltfinal") == 0 ? HaltingB : B);
  ZRT_FINALEXE(std::strcmp(mode, "raisec") == 0 ? RaisingC : C);
  Say("main");
  if (std::strcmp(mode, "halt") == 0) ZRT_HALT(5);
}

}  // namespace

int main(int argc, char** argv) { return static_cast<int>(ZRT_StartPosix(Main, argc, argv)); }
