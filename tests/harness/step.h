// Stopping a thread at a chosen instruction, for windows that are a few
// instructions wide: the code runs with the processor's trap flag set, one
// instruction at a time, until a predicate on the thread's registers holds
// before an instruction; an action then runs in the trap handler, at that
// instruction, and the code goes on at full speed.
//
// A typical action lets in a signal that the thread blocked and that is
// already pending: it is delivered exactly at the chosen instruction once
// the trap handler returns.
#pragma once
#include <csignal>
#include <ucontext.h>

namespace qubtest {

struct StepTarget {
  // Evaluated in a signal handler before every instruction (only
  // async-signal-safe work; it may keep state in globals).
  bool (*at)(const ucontext_t* uc);
  // Runs once, at the first instruction where at held. It may edit the
  // context; edit uc_sigmask bit by bit (sigaddset/sigdelset), the kernel's
  // copy is shorter than sigset_t.
  void (*then)(ucontext_t* uc);
};

namespace step {

inline thread_local const StepTarget* target;
constexpr greg_t kTrapFlag = 0x100;

inline void OnTrap(int, siginfo_t*, void* raw) {
  auto* uc = static_cast<ucontext_t*>(raw);
  const StepTarget* t = target;
  if (t == nullptr || !t->at(uc)) return;
  uc->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
  target = nullptr;
  t->then(uc);
}

}  // namespace step

// Runs f(arg) on the calling thread one instruction at a time until the
// target's point; true when the point was reached (the rest of f then ran
// at full speed).
inline bool RunUntil(const StepTarget& target, void (*f)(void*), void* arg) {
  static bool installed = [] {
    struct sigaction sa = {};
    sa.sa_sigaction = step::OnTrap;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGTRAP, &sa, nullptr) == 0;
  }();
  if (!installed) return false;
  step::target = &target;
  asm volatile("pushfl\n\torl $0x100, (%%esp)\n\tpopfl" ::: "memory", "cc");
  f(arg);
  bool reached = step::target == nullptr;
  step::target = nullptr;
  asm volatile("pushfl\n\tandl $~0x100, (%%esp)\n\tpopfl" ::: "memory", "cc");
  return reached;
}

}  // namespace qubtest
