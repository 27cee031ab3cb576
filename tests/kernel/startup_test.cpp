/*
 * Checks how a command line is split into arguments, how an argument vector is turned into such a
 * line, and what a started program makes of both. The first tests call the kernel functions
 * directly on lines made of a name, a zero byte, the argument text and a zero byte. The later ones
 * run prog_args and prog_settings as child processes and compare their printed lines and exit
 * codes.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <unistd.h>
#include <vector>

#include "harness/child.h"
#include "kernel/startup.h"

namespace {

std::vector<std::string> Split(const std::string& name, const std::string& text) {
  // The zero bytes are added as counted strings, since appending the literal "\0" would add
  // nothing.
  std::string line = name + std::string(1, '\0') + text + std::string(1, '\0');
  int32_t argc;
  char** argv;
  kernel::SplitCommandLine(line.c_str(), &argc, &argv);
  return std::vector<std::string>(argv, argv + argc);
}

using Args = std::vector<std::string>;

// Quotes group blanks and vanish, and may end in the middle of an argument. A backslash is special
// just before a quote; elsewhere it stays. An empty pair of quotes gives no argument at all.
TEST(CommandLine, SplittingRules) {
  struct Case { std::string text; Args want; } cases[] = {
      {"a \"b c\" d", {"p", "a", "b c", "d"}},
      {"x\\\"y", {"p", "x\"y"}},
      {"\"\"", {"p"}},
      {"\"a\"b", {"p", "ab"}},
      {"  a \t\t b   ", {"p", "a", "b"}},
      {"a\\b \\", {"p", "a\\b", "\\"}},
      {"\"a \\\" b\"", {"p", "a \" b"}},
      {"", {"p"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split("p", c.text), c.want) << c.text;
}

TEST(CommandLine, EmptyNameAndTextGiveNoVector) {
  // Both start with values other than the expected ones, so the call has to write them.
  int32_t argc = 7;
  char** argv = reinterpret_cast<char**>(1);
  std::string line(2, '\0');
  kernel::SplitCommandLine(line.c_str(), &argc, &argv);
  EXPECT_EQ(argc, 0);
  EXPECT_EQ(argv, nullptr);
  kernel::SplitCommandLine(nullptr, &argc, &argv);
  EXPECT_EQ(argc, 0);
  EXPECT_EQ(argv, nullptr);
  EXPECT_EQ(kernel::startup.argTextPos, nullptr);
}

TEST(CommandLine, ArgumentTextPosition) {
  std::string line = std::string("prog args", 9) + '\0' + "x" + '\0';
  int32_t argc;
  char** argv;
  kernel::SplitCommandLine(line.c_str(), &argc, &argv);
  // The name itself holds a blank, and the position is that blank, four bytes in, not the "x"
  // behind the zero byte.
  EXPECT_EQ(kernel::startup.argTextPos, line.c_str() + 4);
}

// What ZRT_StartPosix builds must split back into the same arguments.
TEST(CommandLine, PosixArgumentsRoundTrip) {
  Args args = {"prog", "plain", "two words", "tab\there", "quote\"inside", "\"", "end\\",
               "sp ace\\", "\\\"", "back\\slash", "", "  ", "a\\\\\"b"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // With a null target the call just returns the size needed; the second call fills the buffer. A
  // byte left unwritten would show up as '?'.
  std::string line(kernel::BuildCommandLine(int(argv.size()), argv.data(), nullptr), '?');
  kernel::BuildCommandLine(int(argv.size()), argv.data(), line.data());
  int32_t argc;
  char** out;
  kernel::SplitCommandLine(line.c_str(), &argc, &out);
  Args want = args;
  want.erase(want.begin() + 10);  // the empty argument cannot be written
  EXPECT_EQ(Args(out, out + argc), want);
}

TEST(ProcessEntry, ChildGetsItsArgumentsAndFullPath) {
  auto r = qubtest::Run("prog_args", {"one", "two words", "x\"y", ""});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto lines = qubtest::Lines(r.out);
  // Four arguments and the name make five, but the empty one is lost, leaving argc=4 plus four
  // elements.
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0], "argc=4");
  char real[PATH_MAX];
  ASSERT_NE(realpath(qubtest::ProgramPath("prog_args").c_str(), real), nullptr);
  EXPECT_EQ(lines[1], "[" + std::string(real) + "]");
  EXPECT_EQ(lines[2], "[one]");
  EXPECT_EQ(lines[3], "[two words]");
  EXPECT_EQ(lines[4], "[x\"y]");
}

TEST(ProcessEntry, ExitCodes) {
  EXPECT_EQ(qubtest::Run("prog_args").exitCode, 0);
  EXPECT_EQ(qubtest::Run("prog_args", {"halt", "7"}).exitCode, 7);
  // An exit status keeps the low eight bits, so 256 would come out as 0 and is turned into 255,
  // while 257 becomes 1.
  EXPECT_EQ(qubtest::Run("prog_args", {"halt", "256"}).exitCode, 255)
      << "a code that is not 0 never ends as success";
  EXPECT_EQ(qubtest::Run("prog_args", {"halt", "257"}).exitCode, 1);
}

TEST(ProcessEntry, EmptyProgramNameKeepsTheFirstArgument) {
  qubtest::ChildOptions o;
  o.argv0 = "";
  auto r = qubtest::Run("prog_args", {"first", "second"}, o);
  auto lines = qubtest::Lines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0], "argc=3");
  EXPECT_EQ(lines[1][1], '/') << "element 0 is the executable's path";
  EXPECT_EQ(lines[2], "[first]");
  EXPECT_EQ(lines[3], "[second]");
}

TEST(ProcessEntry, MainStackBottomCoversTheMainProcedure) {
  auto r = qubtest::Run("prog_args", {"stack"});
  // The line break in front matters: "not covered" also contains the word, but after a blank.
  EXPECT_NE(r.out.find("\r\ncovered"), std::string::npos) << r.out;
}

}  // namespace

namespace {

// A ZRT_BEGINDLL after ZRT_BEGIN only merges settings: larger threshold and
// limit win, smaller ones are ignored, a threshold <= 0 means unlimited, and
// automatic collection once on stays on.
TEST(KernelSettings, LaterRequestsMerge) {
  auto r = qubtest::Run("prog_settings");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // The last request has threshold 0 and limit -1: the threshold prints as the largest unsigned
  // value, the limit stays at 8000000, and collection stays on although the request passes 0.
  std::vector<std::string> want = {"0 1000000 3000000", "0 1000000 3000000", "1 5000000 8000000",
                                   "1 4294967295 8000000"};
  EXPECT_EQ(qubtest::Lines(r.out), want);
}

}  // namespace
