// Processor faults become traps. Arguments: the fault, then "caught" (in an
// exception frame), "unhandled" (no frame), "thread" (on a thread made by
// ZRT_CreateThread, which has no coroutine and so no frame), "bare" (caught,
// without ZRT_InitFPP: only the fault handler can clean the x87 unit) or
// "backward" (caught, the fault taken with the direction flag set).
//   nil idivz idivo into bound stack      memory and integer faults
//   fzdiv fovf fund finv fden finx fstk   x87 exceptions, each unmasked
// Caught, it prints "trap N: text", whether the history began at the
// faulting instruction (site ok / bad / none), for x87 faults whether the
// unit was reset (fpu clean / dirty), " direction set" when the handler runs
// with the direction flag set, then goes on computing.
#include <chrono>
#include <cstring>
#include <thread>

#include <qub230m/qub230m.h>

#include "harness/faults.h"

namespace {

using namespace qubtest::faults;

uintptr_t scanned;  // the trap location the history was given
void Scan(ZRT_ADDRESS slot, uint32_t, ZRT_BOOLEAN isTrap) {
  scanned = isTrap ? *static_cast<uintptr_t*>(slot) : 1;
}

void Say(const char* s) { ZRT_StdOutS(s, 0); }

// No pending exception, an empty register stack and the standard control word.
bool FpuClean() {
  struct { uint32_t control, status, tag, rest[4]; } env;
  asm volatile("fnstenv %0" : "=m"(env));
  return (env.control & 0xFFFF) == 0x372 && (env.status & 0xBF) == 0 && (env.tag & 0xFFFF) == 0xFFFF;
}

void Report(const Fault& f, const ZRT_Frame& frame, uint32_t flags) {
  Say("trap ");
  ZRT_StdOutD(frame.source->number, 0);
  Say(": ");
  Say(frame.source->message);
  Say(f.site == nullptr ? (scanned == 0 ? " site none" : " site bad")
                        : (scanned == reinterpret_cast<uintptr_t>(f.site) ? " site ok" : " site bad"));
  if (f.controlWord != 0) Say(FpuClean() ? " fpu clean" : " fpu dirty");
  if (flags & 0x400) Say(" direction set");
  ZRT_StdOutN();
}

void RunFault(ZRT_ADDRESS fault) { static_cast<const Fault*>(fault)->run(); }

// The trap ends the program from the thread.
void OnThread(const Fault* f) {
  uint32_t tid;
  if (ZRT_CreateThread(&tid, RunFault, 65536, const_cast<Fault*>(f), 0) != 0) ZRT_HALT(3);
  ZRT_ResumeThread(tid);
  std::this_thread::sleep_for(std::chrono::seconds(20));
  Say("no trap\n");
}

void Main(int32_t argc, ZRT_ADDRESS argv) {
  ZRT_BEGIN(&argc, argv, 1, 2000000, 4000000);
  char** args = static_cast<char**>(argv);
  const Fault* f = nullptr;
  for (const Fault& candidate : kFaults)
    if (argc > 2 && std::strcmp(args[1], candidate.name) == 0) f = &candidate;
  if (f == nullptr) ZRT_HALT(2);
  if (std::strcmp(args[2], "bare") != 0) ZRT_InitFPP();
  bool backward = std::strcmp(args[2], "backward") == 0;
  ZRT_stkScan = Scan;
  if (f->controlWord != 0) SetControlWord(f->controlWord);
  if (std::strcmp(args[2], "unhandled") == 0) f->run();
  if (std::strcmp(args[2], "thread") == 0) OnThread(f);
  ZRT_Frame frame;
  ZRT_XInitHandler(&frame);
  if (ZRT_setjmp(&frame.jmpbuf) < 2) {
    if (backward) asm volatile("std" ::: "memory");
    f->run();
    ZRT_XOFF();
    Say("no trap\n");
  } else {
    uint32_t flags;
    asm volatile("pushfl; popl %0" : "=r"(flags));
    asm volatile("cld");
    Report(*f, frame, flags);
  }
  ZRT_XREMOVE();
  depthLimit = 2000;  // the stack the overflow used is usable again
  Recurse(0);
  volatile double x = 1.5;
  out = x * 2;  // the unit works on
  ZRT_StdOutD(uint32_t(out), 0);
  ZRT_StdOutN();
}

}  // namespace

int main(int argc, char** argv) { return static_cast<int>(ZRT_StartPosix(Main, argc, argv)); }
