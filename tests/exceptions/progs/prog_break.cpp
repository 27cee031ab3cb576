// Console breaks (the test sends SIGINT or SIGQUIT once "ready" appeared).
//   continue    a break handler that answers TRUE: the loop goes on
//   refuse      a break handler that answers FALSE, the loop in a frame
//   none        no break handler, the loop in a frame
//   unhandled   no break handler, no frame
//   raising     a break handler that raises trap 5, the loop in a frame;
//               afterwards no signal is left blocked
// The loop gives up after 20 seconds ("no break", exit code 1).
#include <csignal>
#include <cstring>
#include <ctime>

#include <qub230m/qub230m.h>

namespace {

volatile int breaks;
volatile bool answer;

ZRT_BOOLEAN OnBreak() {
  breaks = breaks + 1;
  return answer;
}

ZRT_BOOLEAN RaisingOnBreak() {
  breaks = breaks + 1;
  ZRT_TRAP_F(ZRT_wholeValueException);
}

bool NothingBlocked() {
  sigset_t blocked;
  pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  return sigisemptyset(&blocked);
}

void Say(const char* s) {
  ZRT_StdOutS(s, 0);
  ZRT_StdOutN();
}

// Waits for the break handler to be called; a trap ends the wait earlier.
void AwaitBreak() {
  ZRT_StdOut("ready\r\n", 7);  // one write: the break may follow at once
  time_t deadline = time(nullptr) + 20;
  while (breaks == 0 && time(nullptr) < deadline) {
  }
  if (breaks == 0) {
    Say("no break");
    ZRT_HALT(1);
  }
}

void Main(int32_t argc, ZRT_ADDRESS argv) {
  ZRT_BEGIN(&argc, argv, 1, 2000000, 4000000);
  CtrlC_BEGIN();
  const char* mode = argc > 1 ? static_cast<char**>(argv)[1] : "";
  answer = std::strcmp(mode, "continue") == 0;
  if (answer || std::strcmp(mode, "refuse") == 0) {
    ZRT_BreakHandler previous = CtrlC_SetBreakHandler(OnBreak);
    Say(previous == nullptr && ZRT_SetBreakHandler(OnBreak) == OnBreak ? "handler set" : "bad previous");
  }
  bool raising = std::strcmp(mode, "raising") == 0;
  if (raising) ZRT_SetBreakHandler(RaisingOnBreak);
  if (std::strcmp(mode, "unhandled") == 0) AwaitBreak();
  if (answer) {
    AwaitBreak();
    Say("continued");
    return;
  }
  ZRT_Frame frame;
  ZRT_XInitHandler(&frame);
  if (ZRT_setjmp(&frame.jmpbuf) < 2) {
    AwaitBreak();
    ZRT_XOFF();
  } else {
    ZRT_StdOutS("trap ", 0);
    ZRT_StdOutD(frame.source->number, 0);
    ZRT_StdOutS(": ", 0);
    ZRT_StdOutS(frame.source->message, 0);
    ZRT_StdOutS(CtrlC_IsCtrlCException() ? " ctrl-c" : " other", 0);
    ZRT_StdOutS(", break handler called ", 0);
    ZRT_StdOutD(static_cast<uint32_t>(breaks), 0);
    if (raising) ZRT_StdOutS(NothingBlocked() ? ", no signal blocked" : ", signals blocked", 0);
    ZRT_StdOutN();
  }
  ZRT_XREMOVE();
}

}  // namespace

int main(int argc, char** argv) { return static_cast<int>(ZRT_StartPosix(Main, argc, argv)); }
