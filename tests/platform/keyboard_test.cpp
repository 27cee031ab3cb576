/*
 * Checks the keyboard calls at two levels. The decoding tests hand byte strings straight to
 * kbd::Decode and compare the result as text. The terminal tests fork a child on a
 * pseudo-terminal; the child makes the Kbd calls and prints what it got, while the parent types
 * and then checks the output, the exit or the terminal settings. Order matters there: the parent
 * holds its bytes back until the child has reached a known state, since typing too early would
 * change the outcome. The last test swaps standard input for /dev/null in the test process itself.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "harness/pty.h"
#include "platform/keyboard.h"

namespace {

using namespace os2;

// A modifier sets two bits, the general one and the one for the left key. Shift has just the
// left-hand bit.
constexpr USHORT kCtl = SHIFT_CONTROL | SHIFT_LEFT_CONTROL;
constexpr USHORT kAlt = SHIFT_ALT | SHIFT_LEFT_ALT;
constexpr USHORT kSh = SHIFT_LEFT_SHIFT;

// Expected or actual outcome of one decoding step. used is the number of bytes consumed; the other
// three are -1 when no keystroke came out, which differs from a real character or scan code of 0.
struct Key {
  int used;
  int character, scan, shift;
};

// Decodes a single keystroke from the front of bytes, whatever follows it. final says that no more
// bytes are coming, so an incomplete sequence has to be settled now instead of reported as 0 bytes
// used.
Key DecodeAll(const std::string& bytes, bool final = true) {
  KeyInfo k;
  bool found;
  int used = kbd::Decode(reinterpret_cast<const BYTE*>(bytes.data()), int(bytes.size()), final,
                         &k, &found);
  if (!found) return {used, -1, -1, -1};
  EXPECT_EQ(k.status & KEY_FINAL, KEY_FINAL);
  // The extended flag must be set exactly when the character is 0 or 0E0H, the two values that
  // send a program to the scan code. The check runs for each decoded key, so the tables need no
  // status column.
  EXPECT_EQ((k.status & KEY_EXTENDED) != 0, k.character == 0 || k.character == 0xE0);
  return {used, k.character, k.scan, k.shift};
}

// Turns a Key into text so that a failed comparison prints readable fields. The longest result is
// 59 characters, which fits s; a field of -1 shows as FFFFFFFF.
std::string Show(const Key& k) {
  char s[64];
  std::snprintf(s, sizeof s, "used %d char %02X scan %02X shift %04X", k.used, k.character, k.scan,
                k.shift);
  return s;
}

TEST(KeyDecoding, KeysAndSequences) {
  // In a modified sequence the number after the semicolon is 1 plus a bit mask: 2 is Shift, 3 is
  // Alt and 5 is Ctrl. So Esc [ 1 ; 5 D uses 6 bytes and gives character E0, scan 73 and the Ctrl
  // bits. A byte that does not start valid UTF-8, such as E4 before x, stands for itself and uses
  // 1 byte. The literal for Alt-1 is split in two because the compiler would otherwise read the 1
  // as part of the hex escape.
  struct Case { std::string bytes; Key want; } cases[] = {
      {"a", {1, 'a', 0x1E, 0}},          {"A", {1, 'A', 0x1E, kSh}},
      {"1", {1, '1', 0x02, 0}},          {"!", {1, '!', 0x02, kSh}},
      {" ", {1, ' ', 0x39, 0}},          {"/", {1, '/', 0x35, 0}},
      {"\r", {1, 0x0D, 0x1C, 0}},        {"\n", {1, 0x0D, 0x1C, 0}},
      {"\t", {1, 0x09, 0x0F, 0}},        {"\x7f", {1, 0x08, 0x0E, 0}},
      {"\x08", {1, 0x08, 0x0E, 0}},      {"\x01", {1, 0x01, 0x1E, kCtl}},
      {std::string(1, '\0'), {1, 0, 0x03, kCtl}},
      {"\x1b", {1, 0x1B, 0x01, 0}},
      // cursor and editing keys: grey keys, character 0E0H
      {"\x1b[A", {3, 0xE0, 0x48, 0}},    {"\x1bOA", {3, 0xE0, 0x48, 0}},
      {"\x1b[B", {3, 0xE0, 0x50, 0}},    {"\x1b[C", {3, 0xE0, 0x4D, 0}},
      {"\x1b[D", {3, 0xE0, 0x4B, 0}},    {"\x1b[H", {3, 0xE0, 0x47, 0}},
      {"\x1bOH", {3, 0xE0, 0x47, 0}},    {"\x1b[1~", {4, 0xE0, 0x47, 0}},
      {"\x1b[F", {3, 0xE0, 0x4F, 0}},    {"\x1b[4~", {4, 0xE0, 0x4F, 0}},
      {"\x1b[2~", {4, 0xE0, 0x52, 0}},   {"\x1b[3~", {4, 0xE0, 0x53, 0}},
      {"\x1b[5~", {4, 0xE0, 0x49, 0}},   {"\x1b[6~", {4, 0xE0, 0x51, 0}},
      // function keys, character 0, in the spellings terminals use
      {"\x1bOP", {3, 0, 0x3B, 0}},       {"\x1b[11~", {5, 0, 0x3B, 0}},
      {"\x1b[[A", {4, 0, 0x3B, 0}},      {"\x1bOS", {3, 0, 0x3E, 0}},
      {"\x1b[15~", {5, 0, 0x3F, 0}},     {"\x1b[17~", {5, 0, 0x40, 0}},
      {"\x1b[21~", {5, 0, 0x44, 0}},     {"\x1b[23~", {5, 0, 0x85, 0}},
      {"\x1b[24~", {5, 0, 0x86, 0}},
      // with modifiers
      {"\x1b[1;5D", {6, 0xE0, 0x73, kCtl}}, {"\x1b[1;2A", {6, 0xE0, 0x48, kSh}},
      {"\x1b[1;3A", {6, 0, 0x98, kAlt}},    {"\x1b[3;5~", {6, 0xE0, 0x93, kCtl}},
      {"\x1b[1;2P", {6, 0, 0x54, kSh}},     {"\x1b[15;5~", {7, 0, 0x62, kCtl}},
      {"\x1b[24;3~", {7, 0, 0x8C, kAlt}},   {"\x1b[Z", {3, 0, 0x0F, 0}},
      // Alt with a character key
      {"\x1bx", {2, 0, 0x2D, kAlt}},        {"\x1b" "1", {2, 0, 0x78, kAlt}},
      {"\x1b=", {2, 0, 0x83, kAlt}},
      // UTF-8 to code page 437
      {"\xc3\xa4", {2, 0x84, 0, 0}},        {"\xe2\x96\x91", {3, 0xB0, 0, 0}},
      {"\xe2\x82\xac", {3, '?', 0, 0}},     {"\xe4x", {1, 0xE4, 0, 0}},
      {"\x80", {1, 0x80, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(DecodeAll(c.bytes)), Show(c.want)) << Show(c.want);
}

TEST(KeyDecoding, PartialAndUnknownSequences) {
  // Using 0 bytes asks the caller for more input, while using bytes with no key found tells it to
  // drop them and go on. A sequence that can no longer become valid, through a control byte or too
  // many digits, gives up its Esc at once even when final is false.
  struct Case { std::string bytes; bool final; Key want; } cases[] = {
      // the start of a longer sequence waits for more ...
      {"\x1b", false, {0, -1, -1, -1}},
      {"\x1b[", false, {0, -1, -1, -1}},
      {"\x1b[1;", false, {0, -1, -1, -1}},
      {"\x1b[[", false, {0, -1, -1, -1}},
      {"\xc3", false, {0, -1, -1, -1}},
      // ... and, as it stands, is a lone Esc (or byte) before the rest
      {"\x1b[1;", true, {1, 0x1B, 0x01, 0}},
      {"\x1bO", true, {1, 0x1B, 0x01, 0}},
      {"\xc3", true, {1, 0xC3, 0, 0}},
      {"\x1b\x1b[A", false, {1, 0x1B, 0x01, 0}},
      {"\x1b[1\x01", false, {1, 0x1B, 0x01, 0}},
      {"\x1b[" + std::string(30, '1'), false, {1, 0x1B, 0x01, 0}},
      // complete sequences that name no key are used up without a keystroke
      {"\x1b[x", false, {3, -1, -1, -1}},
      {"\x1b[?1;2c", false, {7, -1, -1, -1}},
      {"\x1b[99~", false, {5, -1, -1, -1}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Show(DecodeAll(c.bytes, c.final)), Show(c.want)) << Show(c.want);
}

// ---- through a terminal ----------------------------------------------------

void Print(const char* what, const KeyInfo& k, APIRET rc = 0) {
  std::printf("%s rc=%u %02X %02X st=%02X\n", what, rc, k.character, k.scan, k.status);
  // The parent waits for these lines while the child is still running, so they cannot stay in the
  // stdio buffer.
  std::fflush(stdout);
}

// Child side of the terminal tests: takes n keys, printing each with its return code, then reports
// whether line mode and echo are back on after the last call.
int TakeKeys(int n) {
  for (int i = 0; i < n; ++i) {
    KeyInfo k;
    APIRET rc = KbdCharIn(&k, IO_WAIT, 0);
    Print("in", k, rc);
  }
  termios t;
  tcgetattr(0, &t);
  std::printf("line mode %d echo %d\n", (t.c_lflag & ICANON) != 0, (t.c_lflag & ECHO) != 0);
  std::fflush(stdout);
  return 0;
}

TEST(Keyboard, KeysTypedAtTheTerminal) {
  qubtest::PtyChild pty;
  ASSERT_TRUE(pty.Fork([] { return TakeKeys(7); }));
  // Waits until the child has switched the terminal to key-by-key mode, so the bytes reach it
  // unprocessed.
  ASSERT_TRUE(pty.WaitKeyMode());
  // All seven keys arrive in one burst, so each call must take one key and leave the rest for the
  // next.
  pty.Type("a\r\x1bOP\x1b[A\x1b[H\x1b[1;5D\x1b[3~");
  auto r = pty.Finish();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out,
            "in rc=0 61 1E st=40\n"
            "in rc=0 0D 1C st=40\n"
            "in rc=0 00 3B st=42\n"
            "in rc=0 E0 48 st=42\n"
            "in rc=0 E0 47 st=42\n"
            "in rc=0 E0 73 st=42\n"
            "in rc=0 E0 53 st=42\n"
            "line mode 1 echo 1\n");
}

// A lone Esc comes after a short silence; a partial sequence cut off by a
// silence loses none of its bytes nor the keys after it.
TEST(Keyboard, LoneEscAndCutSequence) {
  qubtest::PtyChild pty;
  termios before = pty.Settings();
  ASSERT_TRUE(pty.Fork([] { return TakeKeys(5); }));
  ASSERT_TRUE(pty.WaitKeyMode());
  pty.Type("\x1b");
  ASSERT_TRUE(pty.WaitOutput("in rc=0 1B 01"));
  pty.Type("\x1b[1");
  // Waits until the cut sequence has come out as the three keys Esc, [ and 1. An x typed sooner
  // would join the sequence and change how it decodes.
  ASSERT_TRUE(pty.WaitOutput("31 02"));
  pty.Type("x");
  auto r = pty.Finish();
  EXPECT_EQ(r.out,
            "in rc=0 1B 01 st=40\n"
            "in rc=0 1B 01 st=40\n"
            "in rc=0 5B 1A st=40\n"
            "in rc=0 31 02 st=40\n"
            "in rc=0 78 2D st=40\n"
            "line mode 1 echo 1\n");
  termios after = pty.Settings();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
}

// No-wait and peek never take; a flush drops what was typed ahead.
TEST(Keyboard, NoWaitPeekAndFlush) {
  qubtest::PtyChild pty;
  ASSERT_TRUE(pty.Fork([] {
    KeyInfo k;
    // Print takes k by reference, so it reads the fields after the call in its last argument has
    // filled them.
    Print("nowait", k, KbdCharIn(&k, IO_NOWAIT, 0));
    while (KbdPeek(&k, 0) == 0 && k.status == 0) usleep(5000);
    Print("peek", k);
    Print("peek", k, KbdPeek(&k, 0));
    Print("in", k, KbdCharIn(&k, IO_WAIT, 0));
    // The x has been taken by now, so what the flush discards is the y.
    std::printf("flush rc=%u\n", KbdFlushBuffer(0));
    std::fflush(stdout);
    Print("in", k, KbdCharIn(&k, IO_WAIT, 0));
    return 0;
  }));
  // The no-wait call must find an empty queue, so nothing is typed until it has reported.
  ASSERT_TRUE(pty.WaitOutput("nowait"));
  pty.Type("xy");
  // A z typed before the flush would be discarded with the y, and the last call would wait
  // forever.
  ASSERT_TRUE(pty.WaitOutput("flush"));
  pty.Type("z");
  EXPECT_EQ(pty.Finish().out,
            "nowait rc=0 00 00 st=00\n"
            "peek rc=0 78 2D st=40\n"
            "peek rc=0 78 2D st=40\n"
            "in rc=0 78 2D st=40\n"
            "flush rc=0\n"
            "in rc=0 7A 2C st=40\n");
}

// Ctrl-C while a call waits ends the program as usual, and the terminal
// gets its settings back.
TEST(Keyboard, InterruptWhileWaitingGivesTheTerminalBack) {
  qubtest::PtyChild pty;
  termios before = pty.Settings();
  ASSERT_TRUE(pty.Fork([] { return TakeKeys(1); }));
  ASSERT_TRUE(pty.WaitKeyMode());
  pty.Type("\x03");
  auto r = pty.Finish();
  // The terminal still turns Ctrl-C into SIGINT in key-by-key mode, so the child dies by the
  // signal and does not receive character 3 as a key.
  EXPECT_EQ(r.signal, SIGINT);
  EXPECT_EQ(pty.Settings().c_lflag, before.c_lflag);
}

// The program ends while another thread waits for a key.
TEST(Keyboard, ExitWhileWaitingGivesTheTerminalBack) {
  qubtest::PtyChild pty;
  termios before = pty.Settings();
  ASSERT_TRUE(pty.Fork([] {
    // Detached, because the thread is still blocked in its wait when the process exits.
    std::thread([] { TakeKeys(1); }).detach();
    termios t;
    while (tcgetattr(0, &t) == 0 && (t.c_lflag & ICANON)) usleep(1000);
    // Reached once line mode is off, which shows that the other thread has begun its wait.
    // std::exit runs the exit handlers, whereas _exit would skip them.
    std::exit(3);
    return 0;
  }));
  auto r = pty.Finish();
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(pty.Settings().c_lflag, before.c_lflag);
}

// A wait left by a jump out of a signal handler (as a trap leaves it) keeps
// the terminal in key-by-key mode; the thread's next call takes over and
// gives the terminal back.
sigjmp_buf escape;

TEST(Keyboard, CallLeftByAJumpIsTakenOver) {
  qubtest::PtyChild pty;
  ASSERT_TRUE(pty.Fork([] {
    signal(SIGALRM, [](int) { siglongjmp(escape, 1); });
    // The nonzero second argument saves the signal mask, so the jump out of the handler also
    // unblocks SIGALRM again.
    if (sigsetjmp(escape, 1) == 0) {
      // Fires after 100 ms, when the call below is waiting, as nothing has been typed yet.
      ualarm(100000, 0);
      KeyInfo k;
      KbdCharIn(&k, IO_WAIT, 0);
    }
    termios t;
    tcgetattr(0, &t);
    std::printf("left: line mode %d\n", (t.c_lflag & ICANON) != 0);
    std::fflush(stdout);
    return TakeKeys(1);
  }));
  ASSERT_TRUE(pty.WaitOutput("left"));
  pty.Type("k");
  EXPECT_EQ(pty.Finish().out, "left: line mode 0\nin rc=0 6B 25 st=40\nline mode 1 echo 1\n");
}

TEST(Keyboard, HangupEndsTheWait) {
  qubtest::PtyChild pty;
  ASSERT_TRUE(pty.Fork([] {
    // A hangup would otherwise kill the child, and the call could not return its error code.
    signal(SIGHUP, SIG_IGN);
    return TakeKeys(1);
  }));
  ASSERT_TRUE(pty.WaitKeyMode());
  pty.Hangup();
  auto r = pty.Finish();
  EXPECT_EQ(qubtest::Lines(r.out)[0], "in rc=464 00 00 st=00");
}

TEST(Keyboard, NoTerminalAndBadArguments) {
  // Keeps the real standard input so that it can be put back for the tests that follow.
  int saved = dup(0);
  int null = open("/dev/null", O_RDONLY);
  ASSERT_GE(null, 0);
  dup2(null, 0);
  KeyInfo k;
  // Filled with a nonzero pattern so that the next check proves the failing call cleared the
  // fields.
  std::memset(&k, 0x55, sizeof k);
  EXPECT_EQ(KbdCharIn(&k, IO_WAIT, 0), ERROR_KBD_DETACHED);
  EXPECT_EQ(k.character | k.scan | k.status | k.shift, 0);
  EXPECT_EQ(KbdCharIn(&k, IO_NOWAIT, 0), ERROR_KBD_DETACHED);
  EXPECT_EQ(KbdPeek(&k, 0), ERROR_KBD_DETACHED);
  EXPECT_EQ(KbdFlushBuffer(0), ERROR_KBD_DETACHED);
  // Standard input is still /dev/null here, so a bad handle, wait option or pointer must be
  // reported ahead of the missing terminal.
  EXPECT_EQ(KbdCharIn(&k, IO_WAIT, 1), ERROR_KBD_INVALID_HANDLE);
  EXPECT_EQ(KbdPeek(&k, 7), ERROR_KBD_INVALID_HANDLE);
  EXPECT_EQ(KbdFlushBuffer(2), ERROR_KBD_INVALID_HANDLE);
  EXPECT_EQ(KbdCharIn(&k, 2, 0), ERROR_KBD_INVALID_IOWAIT);
  EXPECT_EQ(KbdCharIn(nullptr, IO_WAIT, 0), ERROR_INVALID_PARAMETER);
  dup2(saved, 0);
  close(saved);
  close(null);
}

}  // namespace
