// TERMINATION: the ways out of a program, the flags that tell which one was
// taken, and the finalizer chains.
//
// A chain is a singly linked list of permanent nodes pushed at the head, so
// it runs in reverse order of registration; module bodies run imports first,
// so finalizers run in reverse order of module initialisation. The
// executable's chain is run by an exit procedure (the finalization runner);
// each library component's chain by its termination routine.
#include "exceptions/handler.h"
#include "kernel/body.h"
#include "kernel/startup.h"
#include "qub230m/frames.h"

namespace {

// Permanent records are not aligned (they are cut byte-exact from a page),
// so the node is accessed as packed.
struct QUB_PACKED FinalizerNode {
  ZRT_PROC proc;
  FinalizerNode* next;
};

FinalizerNode* executableChain;
bool terminating;
bool halted;

uint8_t onceTERMINATION;

FinalizerNode* Push(FinalizerNode* head, ZRT_PROC proc) {
  auto* node = static_cast<FinalizerNode*>(ZRT_AllocMem(sizeof(FinalizerNode)));
  if (node == nullptr) ZRT_TRAP_F(ZRT_TRAP_HEAP);
  node->proc = proc;
  node->next = head;
  return node;
}

// An exception of the executable's last finalizer goes on to the outer
// handler; any other is dropped.
bool ChainEmpty() { return executableChain == nullptr; }

void RunExecutableFinalizers() {
  terminating = true;
  while (executableChain != nullptr) {
    FinalizerNode* node = executableChain;
    executableChain = node->next;
    exc::Protect(node->proc, ChainEmpty);
  }
  ZRT_show_profile();
}

}  // namespace

namespace kernel {

void BeginTermination() {
  terminating = false;
  halted = false;
  ZRT_atexit(RunExecutableFinalizers);
}

}  // namespace kernel

extern "C" {

void ZRT_EXIT(void) { ZRT_doexit(0); }

void ZRT_HALT(int32_t code) {
  halted = true;
  ZRT_doexit(code);
}

void ZRT_ABORT(void) { ZRT_HALT(9); }

ZRT_PROC ZRT_FINALEXE(ZRT_PROC proc) {
  executableChain = Push(executableChain, proc);
  return proc;
}

ZRT_PROC ZRT_FINALDLL(ZRT_ADDRESS* chain, ZRT_PROC proc) {
  *chain = Push(static_cast<FinalizerNode*>(*chain), proc);
  return proc;
}

void ZRT_EXITDLL(ZRT_ADDRESS* chain) {
  while (*chain != nullptr) {
    auto* node = static_cast<FinalizerNode*>(*chain);
    *chain = node->next;
    exc::Protect(node->proc, nullptr);
  }
}

void ZRT_show_profile(void) {}

ZRT_BOOLEAN TERMINATION_IsTerminating(void) { return terminating; }
ZRT_BOOLEAN TERMINATION_HasHalted(void) { return halted; }

void TERMINATION_BEGIN(void) { kernel::EnterBody(onceTERMINATION); }

}  // extern "C"
