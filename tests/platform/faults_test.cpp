// Processor faults and console breaks described as OS/2 exceptions. The
// test handler records what it was given and resumes the thread in
// Recover, which jumps back into the test.
#include <gtest/gtest.h>

#include <csetjmp>
#include <csignal>
#include <cstring>
#include <unistd.h>

#include "harness/faults.h"
#include "platform/faults.h"

namespace {

using namespace qubtest::faults;

sigjmp_buf recovery;
os2::ExceptionReport report;
os2::ContextRecord context;
int calls;

void Recover() { siglongjmp(recovery, 1); }

os2::ULONG ResumeInRecover(os2::ExceptionReport* r, os2::ContextRecord* c) {
  ++calls;
  report = *r;
  context = *c;
  if (r->number == os2::XCPT_SIGNAL) return os2::XCPT_CONTINUE_EXECUTION;
  c->fpuControl |= 0x3F;  // every x87 exception masked, none pending
  c->fpuStatus &= 0x3800;
  c->fpuTag = 0xFFFF;
  c->eip = os2::ULONG(reinterpret_cast<uintptr_t>(Recover));
  return os2::XCPT_CONTINUE_EXECUTION;
}

os2::ULONG Decline(os2::ExceptionReport*, os2::ContextRecord*) { return os2::XCPT_CONTINUE_SEARCH; }

class Faults : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(os2::DosSetExceptionHandler(ResumeInRecover), 0u); }
};

os2::ULONG Address(const void* p) { return os2::ULONG(reinterpret_cast<uintptr_t>(p)); }

// Runs fault with the x87 exceptions it needs unmasked; TRUE when it faulted.
bool Faulted(void (*fault)(), uint16_t controlWord) {
  calls = 0;
  if (sigsetjmp(recovery, 1) == 0) {
    if (controlWord != 0) SetControlWord(controlWord);
    fault();
  }
  asm volatile("fninit");
  return calls == 1;
}

void WriteAt64() { asm volatile("movl $1, 64" ::: "memory"); }

TEST_F(Faults, EachFaultIsReportedAsItsOs2Exception) {
  struct {
    const char* fault;
    os2::ULONG number;
  } cases[] = {
      {"nil", os2::XCPT_ACCESS_VIOLATION},
      {"idivz", os2::XCPT_INTEGER_DIVIDE_BY_ZERO},
      {"idivo", os2::XCPT_INTEGER_DIVIDE_BY_ZERO},
      {"into", os2::XCPT_INTEGER_OVERFLOW},
      {"bound", os2::XCPT_ARRAY_BOUNDS_EXCEEDED},
      {"stack", os2::XCPT_ACCESS_VIOLATION},
      {"fzdiv", os2::XCPT_FLOAT_DIVIDE_BY_ZERO},
      {"fovf", os2::XCPT_FLOAT_OVERFLOW},
      {"fund", os2::XCPT_FLOAT_UNDERFLOW},
      {"finv", os2::XCPT_FLOAT_INVALID_OPERATION},
      {"fden", os2::XCPT_FLOAT_DENORMAL_OPERAND},
      {"finx", os2::XCPT_FLOAT_INEXACT_RESULT},
      {"fstk", os2::XCPT_FLOAT_STACK_CHECK},
  };
  for (const auto& c : cases) {
    const Fault* f = nullptr;
    for (const Fault& candidate : kFaults)
      if (std::strcmp(candidate.name, c.fault) == 0) f = &candidate;
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(Faulted(f->run, f->controlWord)) << c.fault;
    EXPECT_EQ(report.number, c.number) << c.fault;
    bool x87 = f->controlWord != 0;
    EXPECT_EQ(context.flags & os2::CONTEXT_FLOATING_POINT, os2::CONTEXT_FLOATING_POINT) << c.fault;
    // An x87 exception shows at the next x87 instruction; the unit knows
    // the one that caused it.
    if (f->site != nullptr) {
      EXPECT_EQ(x87 ? context.fpuIp : report.address, Address(f->site)) << c.fault;
    }
    EXPECT_EQ(report.address, context.eip) << c.fault;
  }
}

TEST_F(Faults, AccessViolationTellsTheAccessAndAddress) {
  ASSERT_TRUE(Faulted(Nil, 0));
  EXPECT_EQ(report.parameterCount, 2u);
  EXPECT_EQ(report.info[0], os2::XCPT_READ_ACCESS);
  EXPECT_EQ(report.info[1], 0u);
  ASSERT_TRUE(Faulted(WriteAt64, 0));
  EXPECT_EQ(report.info[0], os2::XCPT_WRITE_ACCESS);
  EXPECT_EQ(report.info[1], 64u);
}

TEST_F(Faults, ConsoleBreaksArriveWhileTheFocusIsTaken) {
  os2::ULONG times = 0;
  ASSERT_EQ(os2::DosSetSignalExceptionFocus(1, &times), 0u);
  EXPECT_EQ(times, 1u);
  const struct {
    int signal;
    os2::ULONG kind;
  } breaks[] = {{SIGINT, os2::XCPT_SIGNAL_INTR}, {SIGQUIT, os2::XCPT_SIGNAL_BREAK}};
  for (const auto& b : breaks) {
    calls = 0;
    raise(b.signal);  // the handler lets the thread go on
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(report.number, os2::XCPT_SIGNAL);
    EXPECT_EQ(report.info[0], b.kind);
  }
  ASSERT_EQ(os2::DosSetSignalExceptionFocus(0, &times), 0u);
  EXPECT_EQ(times, 0u);
  EXPECT_EQ(os2::DosSetSignalExceptionFocus(2, nullptr), os2::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(os2::DosSetExceptionHandler(nullptr), os2::ERROR_INVALID_PARAMETER);
}

// What the handler declines, and fault signals sent by a process, get the
// system's treatment.
TEST_F(Faults, DeclinedAndSentSignalsEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        os2::DosSetExceptionHandler(Decline);
        Nil();
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EXIT(kill(getpid(), SIGFPE), ::testing::KilledBySignal(SIGFPE), "");
}

}  // namespace
