/*
 * Checks the console writers in process and the console readers in child processes. For the
 * writers, standard output is swapped for a socket and restored before results are compared, so
 * each case sees the separate writes and the returned code. For the readers, prog_tty_read runs at
 * a pseudo-terminal or with plain input, performs the operations named in its arguments, and
 * prints return codes and bytes in hex for the test to compare. Keys are typed either before the
 * raw read starts or after the terminal has entered key mode, and that order decides what a case
 * tests.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "harness/child.h"
#include "harness/pty.h"
#include "qub230m/kernel.h"

namespace {

using Pieces = std::vector<std::string>;

// Runs call with standard output on a packet socket, so that every write
// arrives as one piece; *rc receives call's result.
Pieces Capture(const std::function<uint32_t()>& call, uint32_t* rc = nullptr) {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  int saved = dup(1);
  dup2(sv[0], 1);
  // Nothing else may print between the two dup2 calls, because its text would be captured as a
  // piece too.
  uint32_t r = call();
  dup2(saved, 1);
  close(saved);
  if (rc) *rc = r;
  Pieces pieces;
  char buf[256];
  // sv[0] is still open here, so an empty queue shows as -1 from the non-blocking receive and ends
  // the loop. A piece longer than 256 bytes would be cut, as a packet socket drops what does not
  // fit.
  for (ssize_t n; (n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) >= 0;)
    pieces.emplace_back(buf, size_t(n));
  close(sv[0]);
  close(sv[1]);
  return pieces;
}

// Padding is expected in writes of at most eight blanks: D(7,20) needs 19 blanks, which arrive as
// 8, 8 and 3 before the digit.
const std::string k8(8, ' ');

// Numbers are padded on the left and texts on the right, and a width smaller than the text never
// cuts it. Hex numbers have eight digits before padding, so H(255,12) gets four blanks. Where
// nothing needs writing, the expected list is empty rather than one empty piece.
TEST(ConsoleWriters, TextsAndPieces) {
  struct Case {
    const char* what;
    std::function<uint32_t()> call;
    Pieces want;
  } cases[] = {
      {"D(0,0)", [] { return ZRT_StdOutD(0, 0); }, {"0"}},
      {"D(42,5)", [] { return ZRT_StdOutD(42, 5); }, {"   ", "42"}},
      {"D(123,2)", [] { return ZRT_StdOutD(123, 2); }, {"123"}},
      {"D(-1,0)", [] { return ZRT_StdOutD(uint32_t(-1), 0); }, {"4294967295"}},
      {"D(1e9,0)", [] { return ZRT_StdOutD(1000000000, 0); }, {"1000000000"}},
      {"D(7,20)", [] { return ZRT_StdOutD(7, 20); }, {k8, k8, "   ", "7"}},
      {"D(7,9)", [] { return ZRT_StdOutD(7, 9); }, {k8, "7"}},
      {"H(255,0)", [] { return ZRT_StdOutH(255, 0); }, {"000000FF"}},
      {"H(255,12)", [] { return ZRT_StdOutH(255, 12); }, {"    ", "000000FF"}},
      {"H(DEADBEEF,8)", [] { return ZRT_StdOutH(0xDEADBEEF, 8); }, {"DEADBEEF"}},
      {"H(1,17)", [] { return ZRT_StdOutH(1, 17); }, {k8, " ", "00000001"}},
      {"S(\"\",20)", [] { return ZRT_StdOutS("", 20); }, {k8, k8, "    "}},
      {"S(\"\",0)", [] { return ZRT_StdOutS("", 0); }, {}},
      {"S(abc,5)", [] { return ZRT_StdOutS("abc", 5); }, {"abc", "  "}},
      {"S(x,9)", [] { return ZRT_StdOutS("x", 9); }, {"x", k8}},
      {"S(abcdef,3)", [] { return ZRT_StdOutS("abcdef", 3); }, {"abcdef"}},
      {"N", [] { return ZRT_StdOutN(); }, {"\r\n"}},
      {"StdOut(,0)", [] { return ZRT_StdOut("x", 0); }, {}},
      {"ttyWrite", [] { return ZRT_ttyWrite("ab\n", 3); }, {"ab\n"}},
  };
  for (const auto& c : cases) {
    uint32_t rc = 99;
    EXPECT_EQ(Capture(c.call, &rc), c.want) << c.what;
    EXPECT_EQ(rc, 0u) << c.what;
  }
}

// Both converters write at pos and move it past the text, so the "<<" in front must survive and
// pos must grow by the text's length.
TEST(ConsoleWriters, NumberTexts) {
  struct Case { bool hex; uint32_t value; std::string want; } cases[] = {
      {false, 0, "0"}, {false, 9, "9"}, {false, 10, "10"}, {false, 999999999, "999999999"},
      {false, 1000000000, "1000000000"}, {false, 4294967295u, "4294967295"},
      {true, 0, "00000000"}, {true, 0xABCD, "0000ABCD"}, {true, 0xFFFFFFFF, "FFFFFFFF"},
  };
  for (const auto& c : cases) {
    char buf[24] = "<<";
    uint32_t pos = 2;
    (c.hex ? ZRT_HexToStr : ZRT_DecToStr)(buf, &pos, c.value);
    EXPECT_EQ(pos, 2 + c.want.size()) << c.want;
    EXPECT_EQ(std::string(buf, pos), "<<" + c.want);
  }
}

// The writers return the result of their last write.
TEST(ConsoleWriters, FailedWriteIsReturned) {
  // Without this, writing to a socket whose other end is closed would kill the test process
  // instead of returning an error.
  signal(SIGPIPE, SIG_IGN);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  close(sv[1]);
  int saved = dup(1);
  dup2(sv[0], 1);
  // The results are kept until standard output is restored, so that a failure message does not go
  // to the broken socket.
  uint32_t d = ZRT_StdOutD(5, 3), n = ZRT_StdOutN(), s = ZRT_StdOutS("", 0), w = ZRT_ttyWrite("", 0);
  dup2(saved, 1);
  close(saved);
  close(sv[0]);
  EXPECT_EQ(d, 109u);  // broken pipe
  EXPECT_EQ(n, 109u);
  EXPECT_EQ(s, 0u);    // nothing written, nothing failed
  EXPECT_EQ(w, 0u);
}

// ---- reading keys at a terminal ------------------------------------------

std::string LastLine(const std::string& out) {
  auto lines = qubtest::Lines(out);
  return lines.empty() ? "" : lines.back();
}

// An Enter yields the pair 0D 0A, and so does an arrow or function key, with later keys dropped.
// The pair needs two free places: with size 2, "a" and Enter give 61 alone. A full buffer ends the
// read without a line end.
TEST(ConsoleInput, ReadWithoutEcho) {
  struct Case {
    const char* what;
    int size;
    bool ahead;  // typed before the read starts (while the terminal edits lines)
    std::string keys;
    std::string want;
  } cases[] = {
      {"Enter first", 255, false, "\r", "ne rc=0 n=2 0D 0A"},
      {"arrow ends the line", 255, false, "ab\x1b[Ac", "ne rc=0 n=4 61 62 0D 0A"},
      {"function key alone", 255, false, "\x1bOP", "ne rc=0 n=2 0D 0A"},
      {"lone Esc", 255, false, "\x1b", "ne rc=0 n=1 1B"},
      {"size 2, a b ahead", 2, true, "ab", "ne rc=0 n=2 61 62"},
      {"size 2, line end in the last place", 2, true, "a\r", "ne rc=0 n=1 61"},
      {"Enter typed ahead", 255, true, "xy\r", "ne rc=0 n=4 78 79 0D 0A"},
      {"size 3 keeps no more", 3, true, "abcd", "ne rc=0 n=3 61 62 63"},
  };
  for (const auto& c : cases) {
    qubtest::PtyChild pty;
    std::vector<std::string> args = {"ne:" + std::to_string(c.size)};
    if (c.ahead) args.insert(args.begin(), "le:80");  // a line read first holds the read back
    ASSERT_TRUE(pty.Spawn("prog_tty_read", args)) << c.what;
    if (c.ahead) {
      // The line read takes "go" and its newline; the remaining keys are already queued at the
      // terminal when the raw read begins.
      pty.Type("go\n" + c.keys);
    } else {
      // Typing earlier would let the terminal's line mode handle the keys, and the case would then
      // test type-ahead.
      ASSERT_TRUE(pty.WaitKeyMode()) << c.what;
      pty.Type(c.keys);
    }
    auto r = pty.Finish();
    EXPECT_EQ(r.exitCode, 0) << c.what << r.err;
    EXPECT_EQ(LastLine(r.out), c.want) << c.what;
  }
}

// "zz" is queued behind the line that le consumes, and init must throw it away. The raw read then
// sees just the "q" typed after key mode is on, hence n=1 and 71.
TEST(ConsoleInput, InitDiscardsTypeAhead) {
  qubtest::PtyChild pty;
  ASSERT_TRUE(pty.Spawn("prog_tty_read", {"le:80", "init", "ne:255"}));
  pty.Type("go\nzz");
  ASSERT_TRUE(pty.WaitKeyMode());
  pty.Type("q");
  auto r = pty.Finish();
  EXPECT_EQ(r.out, "le rc=0 n=3 67 6F 0A\ninit rc=0\nne rc=0 n=1 71\n");
}

// A size of 1 cannot hold the two bytes of a line end, so the child ends with code 9 and reports
// #15.
TEST(ConsoleInput, TooSmallBufferIsAnAssertion) {
  auto r = qubtest::Run("prog_tty_read", {"ne:1"});
  EXPECT_EQ(r.exitCode, 9);
  EXPECT_NE(r.out.find("#15"), std::string::npos) << r.out;
}

// Without a terminal the raw read fails and writes nothing; the line read
// is a plain read of standard input.
TEST(ConsoleInput, NoTerminal) {
  qubtest::ChildOptions o;
  o.input = "line\n";
  // The failed raw read must leave the input untouched, since the line read after it still expects
  // all five bytes.
  auto r = qubtest::Run("prog_tty_read", {"init", "ne:255", "le:80"}, o);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "init rc=0\nne rc=464 n=0\nle rc=0 n=5 6C 69 6E 65 0A\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
