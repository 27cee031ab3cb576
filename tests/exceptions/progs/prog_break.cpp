// Console breaks (the test sends SIGINT or SIGQUIT once "ready" appeared).
//   continue    a break handler that answers TRUE: the loop goes on
//   refuse      a break handler that answers FALSE, the loop in a frame
//   none        no break handler, the loop in a frame
//   unhandled   no break handler, no frame
//   raising     a break handler that raises trap 5, the loop in a frame;
//               afterwards no signal is left blocked
//   dirty       no break handler, the loop in a frame runs with the
//               direction flag set and three x87 registers loaded; the
//               handler tells whether both were cleared, then computes.
//               The program sends itself the SIGINT once the loop runs.
// The loop gives up after 20 seconds ("no break", exit code 1).
#include <csignal>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <thread>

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

volatile int spinning;

// Spins with DF set and three x87 registers live until the break arrives
// (it does not return then) or about 20 seconds have passed.
void AwaitBreakDirty() {
  Say("ready");
  pthread_t self = pthread_self();
  std::thread([self] {
    while (spinning == 0) std::this_thread::yield();
    pthread_kill(self, SIGINT);
  }).detach();
  for (int i = 0; i < 200; ++i)
    asm volatile("std; fld1; fld1; fld1; movl $1, %0; movl $100000000, %%ecx\n"
                 "1: decl %%ecx; jnz 1b\n\t"
                 "fstp %%st(0); fstp %%st(0); fstp %%st(0); cld"
                 : "=m"(spinning) : : "ecx", "cc", "memory");
  Say("no break");
  ZRT_HALT(1);
}

// After a break: the x87 register stack empty (all tags empty, top 0) and
// the direction flag clear.
void SayMachineState() {
  struct {
    uint32_t control, status, tag, rest[4];
  } env;
  uint32_t flags;
  asm volatile("fnstenv %0; fldcw %0" : "=m"(env));
  asm volatile("pushfl; popl %0" : "=r"(flags));
  bool empty = (env.tag & 0xFFFF) == 0xFFFF && ((env.status >> 11) & 7) == 0;
  ZRT_StdOutS(empty ? ", x87 empty" : ", x87 live", 0);
  ZRT_StdOutS(flags & 0x400 ? ", direction set" : ", direction clear", 0);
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
  bool dirty = std::strcmp(mode, "dirty") == 0;
  if (dirty) ZRT_InitFPP();
  ZRT_Frame frame;
  ZRT_XInitHandler(&frame);
  if (ZRT_setjmp(&frame.jmpbuf) < 2) {
    if (dirty) AwaitBreakDirty();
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
    if (dirty) SayMachineState();
    ZRT_StdOutN();
  }
  ZRT_XREMOVE();
  if (dirty) {  // the unit computes on
    volatile double a = 1.5, b = 2.5;
    ZRT_StdOutD(uint32_t(a * b + a / b * 10), 0);
    ZRT_StdOutN();
  }
}

}  // namespace

int main(int argc, char** argv) { return static_cast<int>(ZRT_StartPosix(Main, argc, argv)); }
