// xmRTS: kernel initialisation, requested by every component's module
// bodies.
//
// The first ZRT_BEGIN or ZRT_BEGINDLL of the process initialises the kernel
// in a fixed order: coroutine and thread registries, memory manager, the two
// kernel exception sources. Every later call only merges the caller's
// memory-manager settings and, until the main program has begun, may raise
// the main coroutine's stack bottom. Start-up runs on the main thread before
// the program makes threads, so nothing here is locked.
#include "kernel/fpu.h"
#include "kernel/body.h"
#include "kernel/startup.h"
#include "qub230m/concurrency.h"
#include "qub230m/frames.h"

namespace {

// The highest stack address of the caller's frame. The arguments of this
// call sit at the bottom of the caller's frame (frame pointer, return
// address, then the arguments), so its locals lie higher still: when the
// program entered through ZRT_xStart, that entry's own frame is the bound,
// since every frame of the main procedure lies below it.
inline uint32_t StackBottom(const void* frame, uint32_t argumentWords) {
  uintptr_t aboveArguments = reinterpret_cast<uintptr_t>(frame) + 8 + 4 * argumentWords;
  uintptr_t entry = kernel::startup.entryFrame;
  return static_cast<uint32_t>(entry > aboveArguments ? entry : aboveArguments);
}

void InitKernel(uint32_t stackBottom, ZRT_BOOLEAN gcAuto, int32_t threshold, int32_t limit) {
  kernel::StartupState& s = kernel::startup;
  if (s.kernelInitialised) {
    ZRT_GC_INCREASE(gcAuto, threshold, limit);
    if (!s.mainBegun) ZRT_reg_stackbotm(stackBottom);
    return;
  }
  s.kernelInitialised = true;
  ZRT_fs_init = 0;
  ZRT_ini_coroutines(stackBottom);
  ZRT_GC_INIT(gcAuto, threshold, limit);
  ZRT_init_exceptions();
}

// x87 environment as FNSTENV stores it in 32-bit protected mode.
struct FpuEnvironment {
  uint32_t control, status, tag, ip, cs, dataOffset, dataSelector;
};

}  // namespace

namespace kernel {

uint32_t ExchangeControlWord(uint32_t value, uint32_t mask) {
  uint16_t cw;
  asm volatile("fnstcw %0" : "=m"(cw));
  if (mask != 0) {
    cw = static_cast<uint16_t>((cw & ~mask) | (value & mask));
    asm volatile("fldcw %0" : : "m"(cw));
    asm volatile("fnstcw %0" : "=m"(cw));
  }
  return cw;
}

}  // namespace kernel

extern "C" {

void ZRT_InitFPP(void) {
  if (kernel::startup.fpuInitialised) return;
  uint16_t cw = kernel::kStandardControlWord;
  asm volatile("fldcw %0" : : "m"(cw));
  kernel::startup.fpuInitialised = 1;
}

// After a floating-point exception: precision and rounding kept, the
// standard exception masks restored, pending exceptions and the register
// stack cleared, so the trap handler runs on a clean unit.
void ZRT_ClearFPP(void) {
  if (!kernel::startup.fpuInitialised) return;
  FpuEnvironment env;
  asm volatile("fnstenv %0" : "=m"(env));
  env.control = (env.control & 0xFFC0) | 0x32;
  env.status &= 0xC700;
  env.tag = 0xFFFF;
  asm volatile("fldenv %0" : : "m"(env));
}

ZRT_BOOLEAN ZRT_fs_init;

__attribute__((noinline)) void ZRT_BEGIN(int32_t* argc, ZRT_ADDRESS argv, ZRT_BOOLEAN gcAuto,
                                         int32_t threshold, int32_t limit) {
  kernel::startup.savedArgc = *argc;
  kernel::startup.savedArgv = static_cast<char**>(argv);
  InitKernel(StackBottom(__builtin_frame_address(0), 5), gcAuto, threshold, limit);
  kernel::startup.mainBegun = true;
  kernel::BeginTermination();
}

__attribute__((noinline)) void ZRT_BEGINDLL(ZRT_BOOLEAN gcAuto, int32_t threshold, int32_t limit) {
  InitKernel(StackBottom(__builtin_frame_address(0), 3), gcAuto, threshold, limit);
}

void ZRT_INIT_RTS(void) {}

static uint8_t oncexmRTS;
void xmRTS_BEGIN(void) { kernel::EnterBody(oncexmRTS); }

}  // extern "C"
