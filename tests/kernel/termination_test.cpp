#include <gtest/gtest.h>

#include "harness/child.h"
#include "qub230m/kernel.h"

namespace {

using Lines = std::vector<std::string>;

struct Scenario {
  const char* mode;
  int exitCode;
  Lines lines;
};

// Exit procedures run last registered first; the finalization runner (one
// of them) runs the finalizers C, B, A; an exit procedure registered during
// exit runs next.
TEST(Termination, ExitChainScenarios) {
  const Scenario scenarios[] = {
      {"order", 0,
       {"main running", "exit1 running", "C terminating", "B terminating", "A terminating",
        "early terminating", "late terminating"}},
      {"halt", 5,
       {"main running", "exit1 running halted", "C terminating halted", "B terminating halted",
        "A terminating halted", "early terminating halted", "late terminating halted"}},
      {"raisec", 0,
       {"main running", "exit1 running", "C terminating", "B terminating", "A terminating",
        "early terminating", "late terminating"}},
      {"raisea", 9,
       {"main running", "exit1 running", "C terminating", "B terminating", "A terminating",
        "#RTS: unhandled exception #5: whole overflow", "early terminating halted",
        "late terminating halted"}},
      {"haltfinal", 3,
       {"main running", "exit1 running", "C terminating", "B terminating",
        "early terminating halted", "late terminating halted"}},
  };
  for (const auto& s : scenarios) {
    auto r = qubtest::Run("prog_exit", {s.mode});
    EXPECT_EQ(r.exitCode, s.exitCode) << s.mode;
    EXPECT_EQ(qubtest::Lines(r.out), s.lines) << s.mode;
  }
}

// The table holds 8 procedures (the kernel's own count among them): the
// registration that returns 8 is the last one accepted, the next is trap 13.
TEST(Termination, NinthExitProcedureIsTrap13) {
  auto r = qubtest::Run("prog_exit", {"ninth"});
  EXPECT_EQ(r.exitCode, 9);
  auto lines = qubtest::Lines(r.out);
  auto trap = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("#RTS: unhandled exception #13", 0) == 0;
  });
  ASSERT_NE(trap, lines.end()) << r.out;
  ASSERT_NE(trap, lines.begin()) << r.out;
  EXPECT_EQ(*(trap - 1), "8") << r.out;
}

TEST(Termination, CyclicModuleBodiesRunOnce) {
  auto r = qubtest::Run("prog_exit", {"cyclic"});
  EXPECT_EQ(r.exitCode, 0);
  Lines want = {"Y body running", "X body running", "early terminating", "late terminating"};
  EXPECT_EQ(qubtest::Lines(r.out), want);
}

std::string ran;
void First() { ran += "1"; }
void Second() { ran += "2"; }

TEST(Termination, ComponentChainRunsOnceInReverse) {
  ZRT_ADDRESS chain = nullptr;
  ZRT_FINALDLL(&chain, First);
  EXPECT_EQ(ZRT_FINALDLL(&chain, Second), Second);
  ZRT_EXITDLL(&chain);
  EXPECT_EQ(ran, "21");
  EXPECT_EQ(chain, nullptr);
  ZRT_EXITDLL(&chain);
  EXPECT_EQ(ran, "21");
}

}  // namespace
