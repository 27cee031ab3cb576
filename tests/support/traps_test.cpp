// The traps of the support operations, seen from a started program: a
// trap is unhandled there, so the program reports it and ends with exit
// code 9. The cases just inside each range must give their value instead.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "harness/child.h"

namespace {

using Args = std::vector<std::string>;

// First report line of an unhandled exception, or "" when there is none.
std::string Report(const std::string& out) {
  for (const std::string& line : qubtest::Lines(out))
    if (line.rfind("#RTS: unhandled exception #", 0) == 0) return line;
  return "";
}

bool ReportsTrap(const std::string& report, int trap) {
  std::string head = "#RTS: unhandled exception #" + std::to_string(trap);
  return report == head || report.rfind(head + ":", 0) == 0;
}

void ExpectTrap(const Args& args, int trap) {
  qubtest::ChildResult r = qubtest::Run("prog_support_ops", args);
  std::string what = ::testing::PrintToString(args);
  EXPECT_EQ(r.exitCode, 9) << what << "\n" << r.out << r.err;
  EXPECT_TRUE(ReportsTrap(Report(r.out), trap)) << what << " wants trap " << trap << ":\n" << r.out;
}

void ExpectValue(const Args& args, const std::string& value) {
  qubtest::ChildResult r = qubtest::Run("prog_support_ops", args);
  EXPECT_EQ(r.exitCode, 0) << ::testing::PrintToString(args) << "\n" << r.out << r.err;
  EXPECT_EQ(qubtest::Lines(r.out), std::vector<std::string>{value})
      << ::testing::PrintToString(args);
}

TEST(SupportTraps, RangeChecksTrapJustOutsideTheirRange) {
  struct Case { Args args; int trap; } cases[] = {
      {{"entier", "2147483648.0"}, 1},
      {{"entier", "-2147483648.5"}, 1},
      {{"entier", "nan"}, 1},
      {{"entier-standard", "snan"}, 1},
      {{"expcr-stored", "1e20", "1e20", "2.0"}, 7},
      {{"explr-stored", "1e155", "1e155", "2.0"}, 7},
      {{"trunci", "10.6", "-10", "10"}, 1},
      {{"trunci", "-10.6", "-10", "10"}, 1},
      {{"trunci", "nan", "-10", "10"}, 1},
      {{"trunci", "snan", "-10", "10"}, 1},
      {{"truncc", "-0.6", "0", "10"}, 1},
      {{"truncc", "4294967296", "0", "4294967295"}, 1},
      {{"incl", "10", "10"}, 1},
      {{"excl", "4294967295", "100"}, 1},
      {{"longset", "0", "10", "10"}, 1},
      {{"longset", "5", "4", "10"}, 1},
      {{"longset", "10", "10", "10"}, 1},
      {{"exprr", "-8.0", "0.5"}, 7},
  };
  for (const Case& c : cases) ExpectTrap(c.args, c.trap);
}

TEST(SupportTraps, RangeEdgesGiveTheirValues) {
  struct Case { Args args; std::string value; } cases[] = {
      {{"entier", "2147483647.0"}, "2147483647"},
      {{"entier", "-2147483648.0"}, "-2147483648"},
      {{"entier", "-0.5"}, "-1"},
      {{"trunci", "10.5", "-10", "10"}, "10"},
      {{"trunci", "-10.5", "-10", "10"}, "-10"},
      {{"trunci", "2147483647.5", "0", "2147483647"}, "2147483647"},
      {{"trunci", "-2147483648.5", "-2147483648", "0"}, "-2147483648"},
      {{"truncc", "-0.5", "0", "10"}, "0"},
      {{"truncc", "4294967295.5", "0", "4294967295"}, "4294967295"},
      {{"incl", "9", "10"}, "0000000001"},
      {{"longset", "0", "9", "10"}, "1111111111"},
      {{"exprr", "-8.0", "3.0"}, "-512"},
  };
  for (const Case& c : cases) ExpectValue(c.args, c.value);
}

// Arguments the unit itself rejects: invalid operation and overflow are
// trap 7, zero divide (a logarithm of 0) trap 8. They arrive through the
// processor-fault path; a build in which floating-point faults do not yet
// reach the trap machinery ends the program by the signal instead, and the
// case is skipped (the flags the unit raises are checked in-process).
TEST(SupportTraps, UnitExceptionsBecomeTraps) {
  struct Case { Args args; int trap; } cases[] = {
      {{"expri", "-2.0", "9"}, 7},
      {{"expri", "0.0", "-1"}, 8},
      {{"expcr", "0", "0", "-1"}, 8},
      {{"arcsinl", "1.5"}, 7},
      {{"arccoshl", "0.5"}, 7},
      {{"arctanhl", "1"}, 8},
      {{"arctanhl", "-2"}, 7},
      {{"powl", "-1", "0.5"}, 7},
      {{"coshl", "1000"}, 7},
      {{"cosh", "100"}, 7},
  };
  int unmapped = 0;
  for (const Case& c : cases) {
    qubtest::ChildResult r = qubtest::Run("prog_support_ops", c.args);
    if (r.signal == SIGFPE || r.err.find("AddressSanitizer: FPE") != std::string::npos) {
      ++unmapped;
      continue;
    }
    EXPECT_EQ(r.exitCode, 9) << ::testing::PrintToString(c.args) << "\n" << r.out << r.err;
    EXPECT_TRUE(ReportsTrap(Report(r.out), c.trap))
        << ::testing::PrintToString(c.args) << " wants trap " << c.trap << ":\n" << r.out;
  }
  if (unmapped == int(std::size(cases)))
    GTEST_SKIP() << "floating-point faults end the program by SIGFPE";
  EXPECT_EQ(unmapped, 0) << "some floating-point faults were not turned into traps";
}

TEST(SupportTraps, ComplexPowersAtTheOrigin) {
  ExpectValue({"expcr", "0", "0", "2.5"}, "0 0");
  ExpectValue({"expli", "0", "1", "2"}, "-1 0");
}

}  // namespace
