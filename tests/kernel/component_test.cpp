#include <gtest/gtest.h>

#include "harness/child.h"

namespace {

// A component loaded at run time registers copies of its descriptors with
// every reference resolved to the copies; unloading it neutralises them and
// a method of one of its types then raises trap 22.
TEST(Component, LoadRegisterUnloadNeutralise) {
  auto r = qubtest::Run("prog_component", {qubtest::ProgramPath("comp_sample.so")});
  EXPECT_EQ(r.exitCode, 9);
  EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
  auto lines = qubtest::Lines(r.out);
  ASSERT_GE(lines.size(), 3u) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 25) << r.out;
  EXPECT_NE(r.out.find("Sample finalized"), std::string::npos);
  EXPECT_EQ(lines.back(), "#RTS: unhandled exception #22: call to unloaded DLL");
}

}  // namespace
