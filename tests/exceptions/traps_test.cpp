// What ends or interrupts a program: unhandled exceptions, processor faults
// and console breaks, each in a child program.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>

#include "harness/child.h"

namespace {

using Lines = std::vector<std::string>;

std::string Report(const std::string& text) { return "#RTS: unhandled exception #" + text; }

// The history hook of prog_unhandled prints the last-report buffer after the
// report; the exit chain runs last.
TEST(Unhandled, ReportThenHistoryThenExitCode9) {
  const std::string xs(1024, 'x');
  struct {
    const char* mode;
    Lines lines;
  } cases[] = {
      {"trap3", {Report("3: invalid location"), "history: " + Report("3: invalid location")}},
      {"assert", {Report("0: ASSERT(FALSE, 0)"), "history: " + Report("0: ASSERT(FALSE, 0)")}},
      {"empty", {Report("42"), "history: " + Report("42")}},
      // The buffer keeps 1023 characters of the line.
      {"long", {Report("7: " + xs), "history: " + Report("7: " + xs).substr(0, 1023)}},
      {"remove", {Report("19: RTS internal error"), "history: " + Report("19: RTS internal error")}},
      {"early", {Report("13: COROUTINE exception")}},
      // C's exception is dropped, A's (the last finalizer) is not.
      {"finalizers", {"C", "B", "A", Report("6: zero or negative divisor"),
                      "history: " + Report("6: zero or negative divisor")}},
      // Its source cannot be locked: reported without the lock, not delivered.
      {"locked", {Report("19: RTS internal error"), "history: " + Report("19: RTS internal error")}},
  };
  for (const auto& c : cases) {
    auto r = qubtest::Run("prog_unhandled", {c.mode});
    EXPECT_EQ(r.exitCode, 9) << c.mode;
    EXPECT_EQ(qubtest::Lines(r.out), c.lines) << c.mode;
  }
}

// Two threads end in unhandled exceptions at once: each report has its
// history (the first thread's waits in the history writer for the second).
TEST(Unhandled, OnTwoThreadsAtOnceEachWithItsHistory) {
  auto r = qubtest::Run("prog_unhandled", {"threads"});
  EXPECT_EQ(r.exitCode, 9) << r.err;
  Lines lines = qubtest::Lines(r.out);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (Lines{Report("1: ASSERT(FALSE, 1)"), Report("5: whole overflow"),
                          "history: " + Report("1: ASSERT(FALSE, 1)"), "history: no coroutine"}));
}

// Caught, the trap's line tells whether the history began at the faulting
// instruction and whether the x87 unit was reset; the program then goes on
// computing with it (1.5 * 2 = 3). Unhandled, the trap ends the program.
// Without ZRT_InitFPP (bare) the kernel's reset does nothing, so a clean
// unit shows the fault handler's own cleaning of the interrupted context;
// a fault taken with the direction flag set (backward) must neither garble
// the trap text nor reach the handler with the flag.
TEST(Faults, MapToTrapsAtTheFaultingInstruction) {
  struct {
    const char* fault;
    const char* line;
  } cases[] = {
      {"nil", "trap 3: invalid location site ok"},
      {"idivz", "trap 6: zero or negative divisor site ok"},
      {"idivo", "trap 6: zero or negative divisor site ok"},
      {"into", "trap 5: whole overflow site ok"},
      {"bound", "trap 0: invalid index site ok"},
      // An overflow of the stack is raised on the signal stack, without history.
      {"stack", "trap 3: invalid location site none"},
      {"fzdiv", "trap 8: float division by zero site ok fpu clean"},
      {"fovf", "trap 7: real overflow site ok fpu clean"},
      {"fund", "trap 7: real overflow site ok fpu clean"},
      {"finv", "trap 7: real overflow site ok fpu clean"},
      {"fden", "trap 7: real overflow site ok fpu clean"},
      {"finx", "trap 7: real overflow site ok fpu clean"},
      {"fstk", "trap 7: real overflow site ok fpu clean"},
  };
  for (const auto& c : cases) {
    std::string line(c.line);
    std::vector<const char*> modes{"caught"};
    // The overflow runs compiled code, which the direction flag would upset.
    if (line.ends_with("fpu clean")) modes.push_back("bare");
    else if (line.ends_with("site ok")) modes.push_back("backward");
    for (const char* mode : modes) {
      auto r = qubtest::Run("prog_faults", {c.fault, mode});
      EXPECT_EQ(r.exitCode, 0) << c.fault << " " << mode << r.err;
      EXPECT_EQ(qubtest::Lines(r.out), (Lines{c.line, "3"})) << c.fault << " " << mode;
    }
    std::string trap = line.substr(5, line.find(" site") - 5);
    auto r = qubtest::Run("prog_faults", {c.fault, "unhandled"});
    EXPECT_EQ(r.exitCode, 9) << c.fault << r.err;
    EXPECT_EQ(qubtest::Lines(r.out), Lines{Report(trap)}) << c.fault;
  }
}

// Threads the library makes handle their faults too, on their own signal
// stacks; without a coroutine they have no frame, so the trap ends the program.
TEST(Faults, OnLibraryThreads) {
  const struct {
    const char* fault;
    const char* report;
  } cases[] = {{"nil", "3: invalid location"}, {"stack", "3: invalid location"},
               {"idivz", "6: zero or negative divisor"}};
  for (const auto& c : cases) {
    auto r = qubtest::Run("prog_faults", {c.fault, "thread"});
    EXPECT_EQ(r.exitCode, 9) << c.fault << r.err;
    EXPECT_EQ(qubtest::Lines(r.out), Lines{Report(c.report)}) << c.fault;
  }
}

TEST(Breaks, HandlerDecidesBetweenGoingOnAndTrap21) {
  struct {
    const char* mode;
    int signal;
    int exitCode;
    Lines lines;
  } cases[] = {
      {"continue", SIGINT, 0, {"handler set", "ready", "continued"}},
      {"refuse", SIGINT, 0, {"handler set", "ready", "trap 21: USER BREAK ctrl-c, break handler called 1"}},
      {"none", SIGINT, 0, {"ready", "trap 21: USER BREAK ctrl-c, break handler called 0"}},
      {"none", SIGQUIT, 0, {"ready", "trap 21: USER BREAK ctrl-c, break handler called 0"}},
      {"unhandled", SIGINT, 9, {"ready", Report("21: USER BREAK")}},
      // The break handler's own exception reaches the interrupted code's frame.
      {"raising", SIGINT, 0,
       {"ready", "trap 5: whole overflow other, break handler called 1, no signal blocked"}},
      // The abandoned code's x87 registers and direction flag do not survive the break.
      {"dirty", 0, 0,
       {"ready", "trap 21: USER BREAK ctrl-c, break handler called 0, x87 empty, direction clear",
        "9"}},
  };
  for (const auto& c : cases) {
    qubtest::ChildOptions o;
    o.signalAfterOutput = c.signal;
    o.signalWhen = "ready";
    auto r = qubtest::Run("prog_break", {c.mode}, o);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.mode << " " << c.signal << r.err;
    EXPECT_EQ(qubtest::Lines(r.out), c.lines) << c.mode << " " << c.signal;
  }
}

// Breaks that land anywhere in the frame protocol or in a raise: each one
// is exactly one trap 21, no frame is entered through a jump buffer that
// was not filled yet, and no lock count of the run-time source or level of
// the heap is lost, and the coroutine ring and the module list are left
// whole and free.
TEST(Breaks, AtEveryInstructionOfTheMachinery) {
  for (const char* mode :
       {"regions", "raises", "allocates", "shared", "contended", "transfers", "coroutines",
        "modules"}) {
    auto r = qubtest::Run("prog_breakstorm", {mode});
    EXPECT_EQ(r.exitCode, 0) << mode << r.err;
    EXPECT_EQ(qubtest::Lines(r.out),
              Lines{"breaks 3000, other traps 0, rts lock free, heap free, ring free, modules free"})
        << mode;
  }
}

}  // namespace
