// Exception frames, raising and the jump routines, in process.
#include <csignal>
#include <pthread.h>
#include <vector>

#include "exceptions/catch.h"
#include "exceptions/handler.h"
#include "platform/faults.h"
#include "platform/threads.h"

namespace {

using qubtest::Catch;
using qubtest::Caught;
using qubtest::Exceptions;
using qubtest::Head;
using qubtest::LockIsFree;

// Catch takes a plain function pointer, so the lambdas given to it cannot capture. Their parameter
// travels through this variable, which must be set before the call.
uint32_t arg;
// An exception source of the tests' own, to tell a direct raise from the library's traps and
// assertions. Tests set its number and message before raising it.
ZRT_Source own;

// One raise and what the frame must receive. The source is held as a pointer to the library's
// variable, so its value is read when the case is checked, not when the table is built.
struct RaiseCase {
  const char* what;
  void (*raise)();
  uint32_t argument;
  ZRT_Source* const* source;
  uint32_t number;
  const char* message;
};

ZRT_Source* const ownSource = &own;

TEST_F(Exceptions, TrapsAssertionsAndRaisesReachTheFrame) {
  // Indexed by trap number, 0 to 22. Number 15 has just the general form "TRAP(15)", which also
  // serves numbers from 23 up.
  const char* texts[] = {
      "invalid index", "expression out of bounds", "invalid case in CASE statement",
      "invalid location", "function without RETURN statement", "whole overflow",
      "zero or negative divisor", "real overflow", "float division by zero", "complex overflow",
      "complex division by zero", "protection error", "SYSTEM exception", "COROUTINE exception",
      "EXCEPTIONS exception", "TRAP(15)", "ASSERT", "type guard check", "out of heap space",
      "RTS internal error", "invalid type cast", "USER BREAK", "call to unloaded DLL"};
  auto trapF = [] { ZRT_TRAP_F(arg); };
  auto trapG = [] { ZRT_TRAP_G(arg); };
  auto assertF = [] { ZRT_ASSERT_F(arg); };
  std::vector<RaiseCase> cases;
  for (uint32_t n = 0; n < 23; ++n) cases.push_back({"TRAP_F", trapF, n, &ZRT_rtsSource, n, texts[n]});
  // Edges of the numbering: 23 is the first number beyond the table, and 4294967295 shows that
  // numbers are printed as unsigned. The routines without a parameter carry a fixed number, such
  // as 5 for OVERFL, and ignore the argument column.
  cases.insert(cases.end(), {
      {"TRAP_F", trapF, 23, &ZRT_rtsSource, 23, "TRAP(23)"},
      {"TRAP_F", trapF, 4294967295u, &ZRT_rtsSource, 4294967295u, "TRAP(4294967295)"},
      {"TRAP_G", trapG, 21, &ZRT_rtsSource, 21, "USER BREAK"},
      {"TRAP_G", trapG, 100, &ZRT_rtsSource, 100, "TRAP(100)"},
      {"INDEX", [] { ZRT_TRAP_INDEX(); }, 0, &ZRT_rtsSource, 0, "invalid index"},
      {"RANGE", [] { ZRT_TRAP_RANGE(); }, 0, &ZRT_rtsSource, 1, "expression out of bounds"},
      {"NIL", [] { ZRT_TRAP_NIL(); }, 0, &ZRT_rtsSource, 3, "invalid location"},
      {"OVERFL", [] { ZRT_TRAP_OVERFL(); }, 0, &ZRT_rtsSource, 5, "whole overflow"},
      {"DIV", [] { ZRT_TRAP_DIV(); }, 0, &ZRT_rtsSource, 6, "zero or negative divisor"},
      {"ASSERT_F", assertF, 0, &ZRT_assertSrc, 0, "ASSERT(FALSE, 0)"},
      {"ASSERT_F", assertF, 4294967295u, &ZRT_assertSrc, 4294967295u, "ASSERT(FALSE, 4294967295)"},
      {"doRaise", [] {
         own.number = arg;
         std::strcpy(own.message, "mine");
         ZRT_doRaise(&own);
       }, 77, &ownSource, 77, "mine"},
  });
  for (const RaiseCase& c : cases) {
    // Set before Catch, because the raisers read it while they run.
    arg = c.argument;
    Caught got = Catch(c.raise);
    EXPECT_TRUE(got.raised) << c.what << " " << c.argument;
    EXPECT_EQ(got.source, *c.source) << c.what << " " << c.argument;
    EXPECT_EQ(got.number, c.number) << c.what << " " << c.argument;
    EXPECT_EQ(got.message, c.message) << c.what << " " << c.argument;
  }
}

// Without an exception ZRT_setjmp returns once, with 0. ZRT_XOFF then marks the frame as ended,
// and ZRT_XREMOVE returns normally after unlinking it, which TearDown confirms by comparing the
// chain's head.
TEST_F(Exceptions, BodyWithoutRaiseRunsOnceAndUnlinks) {
  static std::vector<int> passes;
  passes.clear();
  ZRT_Frame f;
  ZRT_XInitHandler(&f);
  EXPECT_EQ(Head(), &f);
  EXPECT_EQ(f.next, headBefore);
  int r = ZRT_setjmp(&f.jmpbuf);
  passes.push_back(r);
  if (r < 2) ZRT_XOFF();
  EXPECT_EQ(f.state, ZRT_FRAME_OFF);
  ZRT_XREMOVE();
  EXPECT_EQ(passes, std::vector<int>{0});
}

// A thread the library never registered has no coroutine: the protocol
// runs, links nothing and touches no other thread's chain.
TEST_F(Exceptions, FramesOnAThreadWithoutCoroutineStayUnlinked) {
  ZRT_Frame f;
  // Filled with a pattern so that the null pointers and the armed state checked below must have
  // been written by the protocol, not found there by chance.
  std::memset(&f, 0xA5, sizeof f);
  int32_t r = -1;
  std::thread([&] {
    ZRT_XInitHandler(&f);
    r = ZRT_setjmp(&f.jmpbuf);
    ZRT_XOFF();
    ZRT_XON();
    ZRT_XREMOVE();
  }).join();
  // Still -1 if ZRT_setjmp had not returned on that thread. The join before this makes reading the
  // frame and r well ordered.
  EXPECT_EQ(r, 0);
  EXPECT_EQ(f.state, ZRT_FRAME_ARMED);
  EXPECT_EQ(f.source, nullptr);
  EXPECT_EQ(f.next, nullptr);
  EXPECT_EQ(Head(), headBefore);
}

// Inner handler raises again: the handling inner frame is passed over and
// dropped, and the lock it held is given back.
TEST_F(Exceptions, RaiseInHandlerGoesToNextArmedFrameOutward) {
  // Static, so the captureless lambda can use it; cleared, because a static keeps its contents if
  // the test runs again in the same process.
  static std::vector<std::string> seen;
  seen.clear();
  Caught outer = Catch([] {
    ZRT_Frame f;
    ZRT_XInitHandler(&f);
    if (ZRT_setjmp(&f.jmpbuf) < 2) {
      // Control goes from here to the else branch, and the raise there goes on to Catch's frame.
      // The code behind the branches is therefore never reached, and "inner removed" must be
      // missing from the list.
      ZRT_TRAP_F(5);
    } else {
      seen.push_back(Head() == &f && f.state == ZRT_FRAME_HANDLING ? "inner handling" : "wrong");
      std::strcpy(own.message, "second");
      own.number = 9;
      ZRT_doRaise(&own);
    }
    ZRT_XREMOVE();
    seen.push_back("inner removed");
  });
  EXPECT_EQ(seen, std::vector<std::string>{"inner handling"});
  EXPECT_EQ(outer.source, &own);
  EXPECT_EQ(outer.message, "second");
}

TEST_F(Exceptions, PassedOverHandlerGivesBackItsLock) {
  static bool rtsFreeInOuterHandler;
  ZRT_Frame outer;
  // This outer frame is handled in the test itself rather than by Catch, since the locks have to
  // be probed while it is still handling.
  ZRT_XInitHandler(&outer);
  if (ZRT_setjmp(&outer.jmpbuf) < 2) {
    Catch([] {});  // a frame that ended normally is no obstacle either
    ZRT_Frame f;
    ZRT_XInitHandler(&f);
    // The trap comes back through ZRT_setjmp with a value of 2 or more, skips the raise and falls
    // through to the assertion below. That makes the assertion a raise from inside a handler.
    if (ZRT_setjmp(&f.jmpbuf) < 2) ZRT_TRAP_F(5);
    ZRT_ASSERT_F(3);  // from inner's handler, holding the run-time source
  } else {
    // The inner frame was passed over, so its source must be free by now, while the assertion's
    // source stays locked until the outer frame is removed.
    rtsFreeInOuterHandler = LockIsFree(ZRT_rtsSource->lock);
    EXPECT_EQ(outer.source, ZRT_assertSrc);
    EXPECT_EQ(Head(), &outer);
    EXPECT_FALSE(LockIsFree(ZRT_assertSrc->lock));
  }
  ZRT_XREMOVE();
  EXPECT_TRUE(rtsFreeInOuterHandler);
}

TEST_F(Exceptions, OnThenRemoveHandsTheSameExceptionOutward) {
  Caught outer = Catch([] {
    ZRT_Frame f;
    ZRT_XInitHandler(&f);
    if (ZRT_setjmp(&f.jmpbuf) < 2) {
      own.number = 42;
      std::strcpy(own.message, "passed on");
      ZRT_doRaise(&own);
    }
    // Reached only as the handler, since the body above ends in a raise. ZRT_XON marks the
    // exception as not dealt with, and ZRT_XREMOVE then raises it again to the next frame outward
    // instead of returning.
    ZRT_XON();
    ZRT_XREMOVE();
    ADD_FAILURE() << "removal of an on frame returned";
  });
  EXPECT_EQ(outer.source, &own);
  EXPECT_EQ(outer.number, 42u);
  EXPECT_EQ(outer.message, "passed on");
}

// A trap propagated through two on frames keeps one lock count only.
TEST_F(Exceptions, PropagationThroughSeveralHandlersKeepsOneLockCount) {
  // Trap 1 passes from f2 to f1 and on to Catch's frame, whose removal gives the lock back once.
  // If each step outward added a count, the lock would stay held and TearDown's probe from another
  // thread would fail.
  Caught outer = Catch([] {
    ZRT_Frame f1;
    ZRT_XInitHandler(&f1);
    if (ZRT_setjmp(&f1.jmpbuf) < 2) {
      ZRT_Frame f2;
      ZRT_XInitHandler(&f2);
      if (ZRT_setjmp(&f2.jmpbuf) < 2) ZRT_TRAP_F(1);
      ZRT_XON();
      ZRT_XREMOVE();
    }
    ZRT_XON();
    ZRT_XREMOVE();
  });
  EXPECT_EQ(outer.number, 1u);
}

TEST_F(Exceptions, RetryRerunsTheBodyAndReleasesTheLock) {
  // Static, so its contents survive the jumps back to ZRT_setjmp and can tell the first pass from
  // the second.
  static std::vector<int> passes;
  passes.clear();
  Caught outer = Catch([] {
    ZRT_Frame f;
    ZRT_XInitHandler(&f);
    int r = ZRT_setjmp(&f.jmpbuf);
    passes.push_back(r);
    if (r < 2) {
      // The trap happens in the first pass only. ZRT_setjmp returns 0, then 2 for the handler,
      // then 1 after ZRT_XRETRY, and the second pass ends normally through ZRT_XOFF.
      if (passes.size() == 1) ZRT_TRAP_F(6);
      ZRT_XOFF();
    } else {
      ZRT_XRETRY();
    }
    ZRT_XREMOVE();
  });
  EXPECT_FALSE(outer.raised) << outer.message;
  EXPECT_EQ(passes, (std::vector<int>{0, 2, 1}));
}

// Protect returns whether its body raised. The second function decides what becomes of the
// exception: false drops it, true raises it again to the next frame outward. With no exception it
// is not needed, so null will do.
TEST_F(Exceptions, ProtectDropsOrPassesOn) {
  static int calls;
  EXPECT_FALSE(exc::Protect([] { ++calls; }, nullptr));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(exc::Protect([] { ZRT_TRAP_F(18); }, [] { return false; }));
  Caught outer = Catch([] {
    exc::Protect([] { ZRT_TRAP_F(18); }, [] { return true; });
    ADD_FAILURE() << "passed-on exception returned";
  });
  EXPECT_EQ(outer.number, 18u);
  EXPECT_EQ(outer.message, "out of heap space");
}

// The queries see an exception only while the head frame is handling.
TEST_F(Exceptions, CurrentExceptionIsTheHandlingHeadFrame) {
  static std::vector<ZRT_Source*> seen;
  seen.clear();
  CtrlC_BEGIN();
  static std::vector<int> ctrlC;
  ctrlC.clear();
  seen.push_back(exc::CurrentSource());
  arg = 21;
  // Both numbers come from the run-time source, but only 21 counts as a Ctrl-C exception. Each
  // round adds two entries to seen: the source inside the handler, then null while Catch's armed
  // frame is the head.
  for (uint32_t n : {21u, 20u}) {
    arg = n;
    Catch([] {
      ZRT_Frame f;
      ZRT_XInitHandler(&f);
      if (ZRT_setjmp(&f.jmpbuf) < 2) ZRT_TRAP_F(arg);
      seen.push_back(exc::CurrentSource());
      ctrlC.push_back(CtrlC_IsCtrlCException());
      Catch([] { seen.push_back(exc::CurrentSource()); });  // an armed head: none current
      ZRT_XREMOVE();
    });
  }
  // The number of a user break under a different source: the query must look at the source too, so
  // the last entry in ctrlC is 0.
  own.number = 21;
  Catch([] {
    ZRT_Frame f;
    ZRT_XInitHandler(&f);
    if (ZRT_setjmp(&f.jmpbuf) >= 2) ctrlC.push_back(CtrlC_IsCtrlCException());
    else ZRT_doRaise(&own);
    ZRT_XREMOVE();
  });
  EXPECT_EQ(seen, (std::vector<ZRT_Source*>{nullptr, ZRT_rtsSource, nullptr, ZRT_rtsSource, nullptr}));
  EXPECT_EQ(ctrlC, (std::vector<int>{1, 0, 0}));
}

// Kept out of line, so the jump starts in a different function from the one that called
// ZRT_setjmp.
__attribute__((noinline)) void JumpBack(ZRT_JmpBuf* b, int32_t value) { ZRT_longjmp(b, value); }

TEST_F(Exceptions, LongjmpResumesSetjmpWithItsValueAndOneForZero) {
  // Pairs of the value passed and the value ZRT_setjmp must then return. Zero becomes 1, as with
  // the standard longjmp, because 0 is reserved for the direct return.
  const int32_t values[][2] = {{0, 1}, {1, 1}, {2, 2}, {-1, -1}, {123456, 123456}};
  for (const auto& v : values) {
    ZRT_JmpBuf b;
    // Volatile because it changes between ZRT_setjmp and the jump; an ordinary local could hold a
    // stale value after the second return.
    volatile int passes = 0;
    int32_t r = ZRT_setjmp(&b);
    passes = passes + 1;
    if (passes == 1) {
      EXPECT_EQ(r, 0);
      JumpBack(&b, v[0]);
    }
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(r, v[1]) << "longjmp value " << v[0];
  }
}

// Calls ZRT_setjmp(buffer) with known values in EBX, ESI, EDI and EBP, then
// ZRT_longjmp(buffer, 7) with those registers cleared and the direction
// flag set, and records what the resumed call sees: out = {stack pointer
// after the first return, stack pointer after the resumed one, the argument
// slot, EBX, ESI, EDI, EBP, EFLAGS, the result}.
extern "C" void SetjmpTwice(ZRT_JmpBuf* buffer, uint32_t* out);
// Four saved registers and the return address put buffer at 20(%esp) and out at 24(%esp). Both are
// pushed again for the call, and out is reloaded from 4(%esp) afterwards because the callee may
// change ECX. A zero result takes the path that clears the registers and jumps; the result 7
// arrives at label 1, which records the context. Dropping the 8 bytes of arguments and popping in
// reverse order gives the C++ caller its registers back.
asm(R"(
        .text
        .globl  SetjmpTwice
        .type   SetjmpTwice, @function
SetjmpTwice:
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        pushl   %ebp
        movl    20(%esp), %eax
        movl    24(%esp), %ecx
        movl    $0x11111111, %ebx
        movl    $0x22222222, %esi
        movl    $0x33333333, %edi
        movl    $0x44444444, %ebp
        pushl   %ecx
        pushl   %eax
        call    ZRT_setjmp@PLT
        movl    4(%esp), %ecx
        testl   %eax, %eax
        jnz     1f
        movl    %esp, 0(%ecx)
        movl    (%esp), %eax
        xorl    %ebx, %ebx
        xorl    %esi, %esi
        xorl    %edi, %edi
        xorl    %ebp, %ebp
        std
        pushl   $7
        pushl   %eax
        call    ZRT_longjmp@PLT
1:      movl    %esp, 4(%ecx)
        movl    (%esp), %edx
        movl    %edx, 8(%ecx)
        movl    %ebx, 12(%ecx)
        movl    %esi, 16(%ecx)
        movl    %edi, 20(%ecx)
        movl    %ebp, 24(%ecx)
        pushfl
        popl    %edx
        movl    %edx, 28(%ecx)
        movl    %eax, 32(%ecx)
        addl    $8, %esp
        popl    %ebp
        popl    %edi
        popl    %esi
        popl    %ebx
        ret
        .size   SetjmpTwice, .-SetjmpTwice
)");

TEST_F(Exceptions, LongjmpRestoresTheSavedContext) {
  ZRT_JmpBuf b;
  uint32_t out[9] = {};
  SetjmpTwice(&b, out);
  // Both returns must leave the same stack pointer, or the caller's removal of the arguments would
  // go wrong after a jump.
  EXPECT_EQ(out[1], out[0]) << "the stack pointer of the first return";
  EXPECT_EQ(out[2], uint32_t(uintptr_t(&b))) << "the buffer back in the argument slot";
  EXPECT_EQ(out[3], 0x11111111u);
  EXPECT_EQ(out[4], 0x22222222u);
  EXPECT_EQ(out[5], 0x33333333u);
  EXPECT_EQ(out[6], 0x44444444u);
  // Bit 10 of EFLAGS. The calling convention expects it clear on return; left set, string
  // instructions would run backwards.
  EXPECT_EQ(out[7] & 0x400, 0u) << "direction flag";
  EXPECT_EQ(out[8], 7u);
}

// Calls ZRT_setjmp(buffer) with known values in EBX, ESI and EDI and
// records the stack pointer just before the argument is pushed; the call
// returns to setjmp_returned. Returns what ZRT_setjmp returned.
extern "C" char setjmp_returned[];
extern "C" int32_t CallSetjmp(ZRT_JmpBuf* buffer, uint32_t* espBeforeArgument);
// Three saved registers and the return address put the buffer at 16(%esp). The stack pointer is
// stored before the argument is pushed, so it equals the value after the addl at setjmp_returned.
// EBP is left alone and still belongs to the calling test.
asm(R"(
        .text
        .globl  CallSetjmp
        .type   CallSetjmp, @function
CallSetjmp:
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        movl    16(%esp), %eax
        movl    20(%esp), %ecx
        movl    $0x11223344, %ebx
        movl    $0x55667788, %esi
        movl    $0x99aabbcc, %edi
        movl    %esp, (%ecx)
        pushl   %eax
        call    ZRT_setjmp@PLT
        .globl  setjmp_returned
setjmp_returned:
        addl    $4, %esp
        popl    %edi
        popl    %esi
        popl    %ebx
        ret
        .size   CallSetjmp, .-CallSetjmp
)");

TEST_F(Exceptions, JumpBufferHoldsTheCallersContext) {
  ZRT_JmpBuf b;
  uint32_t esp = 0;
  ASSERT_EQ(CallSetjmp(&b, &esp), 0);
  EXPECT_EQ(b.ebx, 0x11223344u);
  EXPECT_EQ(b.esi, 0x55667788u);
  EXPECT_EQ(b.edi, 0x99aabbccu);
  // CallSetjmp does not change EBP, so the buffer must hold this function's own frame pointer.
  EXPECT_EQ(b.ebp, uint32_t(uintptr_t(__builtin_frame_address(0))));
  EXPECT_EQ(b.eip, uint32_t(uintptr_t(setjmp_returned)));
  // The stack pointer once the caller has removed the argument: the entry
  // stack pointer + 8.
  EXPECT_EQ(b.esp, esp);
  EXPECT_EQ(b.xcptChain, 0u);
}

// One call of the stack scan hook: the address found in the raiser's return slot, the slot itself,
// and the two other arguments.
struct Scan {
  uintptr_t returnAddress;
  uint32_t bottom;
  int isTrap;
  uintptr_t slot;
};
std::vector<Scan> scans;
// Reads the return address at once, because the slot lies on a stack that is reused after the jump
// to the handler.
void Record(ZRT_ADDRESS slot, uint32_t bottom, ZRT_BOOLEAN isTrap) {
  scans.push_back({*static_cast<uintptr_t*>(slot), bottom, isTrap, reinterpret_cast<uintptr_t>(slot)});
}

// Calls entry(argument) from a known place: its return address is
// return_here. The raisers never return, so nothing is popped.
extern "C" char return_here[];
const void* entry;
uint32_t entryArgument;
// Must not be inlined: a second copy of the assembly would define return_here twice. The 12 bytes
// and the argument move the stack by 16, which keeps its alignment. The operands are in registers,
// since one addressed through ESP would be wrong after the subtraction.
__attribute__((noinline)) void CallEntry() {
  asm volatile("subl $12, %%esp\n\tpushl %1\n\tcall *%0\n.globl return_here\nreturn_here:"
               : : "r"(entry), "r"(entryArgument) : "memory");
}

// Lets raisers with different signatures share one table and be compared with each other.
template <typename F>
const void* Address(F* f) {
  return reinterpret_cast<const void*>(f);
}

TEST_F(Exceptions, HistoryReceivesTheRaisersReturnAddress) {
  struct {
    const char* what;
    const void* entry;
    int isTrap;
  } cases[] = {{"TRAP_F", Address(ZRT_TRAP_F), 0},     {"TRAP_G", Address(ZRT_TRAP_G), 1},
               {"TRAP_INDEX", Address(ZRT_TRAP_INDEX), 1}, {"TRAP_NIL", Address(ZRT_TRAP_NIL), 1},
               {"ASSERT_F", Address(ZRT_ASSERT_F), 0}, {"doRaise", Address(ZRT_doRaise), 0}};
  ZRT_StackScanProc saved = ZRT_stkScan;
  ZRT_stkScan = Record;
  for (const auto& c : cases) {
    scans.clear();
    entry = c.entry;
    // Routines without a parameter ignore this; the others take it as their number, except
    // doRaise, which needs a source.
    entryArgument = 4;
    if (c.entry == Address(ZRT_doRaise)) {
      // While a trap is being handled, its source's lock is held, and removing the frame gives it
      // back. Raising that source directly needs the same starting state, so the lock is taken
      // first.
      ZRT_LockMutex(ZRT_rtsSource->lock);
      entryArgument = uint32_t(uintptr_t(ZRT_rtsSource));
    }
    Catch(CallEntry);
    ASSERT_EQ(scans.size(), 1u) << c.what;
    EXPECT_EQ(scans[0].returnAddress, reinterpret_cast<uintptr_t>(return_here)) << c.what;
    EXPECT_EQ(scans[0].isTrap, c.isTrap) << c.what;
    EXPECT_EQ(scans[0].bottom, ZRT_GetCurrent()->stackBottom) << c.what;
  }
  ZRT_stkScan = saved;
}

// Trap 21 on the stack given, as if called from the address given: the
// raiser's return slot lies just below that stack pointer.
char* breakStack;
constexpr size_t kBreakStack = 16384;

TEST_F(Exceptions, TrapBreakRaisesUserBreakFromTheGivenAddressOnTheGivenStack) {
  // Only an address within the area is handed over, through a global, because the lambda below
  // cannot capture.
  char area[kBreakStack];  // part of this thread's stack, so the sanitizer follows
  breakStack = area;
  ZRT_StackScanProc saved = ZRT_stkScan;
  ZRT_stkScan = Record;
  scans.clear();
  Caught got = Catch([] {
    // The address need not be real code: the raiser never returns to it, and it only has to turn
    // up in the scan. The stack pointer lies 64 bytes below the end of the area.
    ZRT_TRAP_BREAK(reinterpret_cast<ZRT_ADDRESS>(0x1234), breakStack + kBreakStack - 64);
  });
  // Put back before the checks, since a failing ASSERT leaves the test at once.
  ZRT_stkScan = saved;
  EXPECT_EQ(got.source, ZRT_rtsSource);
  EXPECT_EQ(got.message, "USER BREAK");
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_EQ(scans[0].returnAddress, 0x1234u);
  EXPECT_EQ(scans[0].isTrap, 1);
  auto top = reinterpret_cast<uintptr_t>(area + kBreakStack - 64);
  // The stack grows downward, so the slot must lie below the given pointer, and no more than 64
  // bytes below it.
  EXPECT_LT(scans[0].slot, top);
  EXPECT_GE(scans[0].slot, top - 64);
}

}  // namespace

namespace {

// Volatile, so that each write really happens before a break can leave the function through a
// jump.
volatile bool heldBreakWaited, heldBreakOutlived;

// A break that arrives while the thread holds off suspension (a spin lock,
// a stack switch) must wait for the hold's end: raised inside it, it would
// leave the hold, and the lock, held for good.
void BreakInsideAHold() {
  os2::HoldSuspension();
  // Sent to the calling thread itself, so the signal arrives inside the hold. The first flag shows
  // that execution went on regardless; the second stays false because the deferred break is raised
  // by ReleaseSuspension, which then does not return.
  pthread_kill(pthread_self(), SIGINT);
  heldBreakWaited = true;
  os2::ReleaseSuspension();
  heldBreakOutlived = true;
}

TEST_F(Exceptions, BreakInsideASuspensionHoldWaitsForItsEnd) {
  // The thread handler, the signal focus and the absence of a break handler together let SIGINT
  // arrive as an exception that Catch can receive.
  ASSERT_EQ(exc::InstallThreadHandler(), 0u);
  ASSERT_EQ(os2::DosSetSignalExceptionFocus(1, nullptr), 0u);
  ZRT_SetBreakHandler(nullptr);
  qubtest::Caught c = qubtest::Catch(BreakInsideAHold);
  EXPECT_TRUE(heldBreakWaited);
  EXPECT_FALSE(heldBreakOutlived);
  EXPECT_EQ(c.number, uint32_t(ZRT_TRAP_USERBREAK));
  // The exception left from within ReleaseSuspension, so both the hold count and the note of the
  // waiting break must already have been cleared.
  EXPECT_EQ(os2::threadLocal.hold, 0u);
  EXPECT_EQ(os2::threadLocal.deferredBreak, 0u);
  os2::DosSetSignalExceptionFocus(0, nullptr);
}

}  // namespace
