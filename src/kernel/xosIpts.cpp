// xosIpts: interrupt-handler hooks for coroutine transfer on interrupts.
// A process here gets no hardware interrupts, so every hook does nothing;
// ZRT_SetIptHandler reports success so that IOTRANSFER proceeds (and is
// never resumed by an interrupt). Callers: the coroutine registry.
#include "kernel/body.h"
#include "qub230m/kernel.h"

namespace {

uint8_t onceIpts;

}  // namespace

extern "C" {

void ZRT_DisableIpts(void) {}
void ZRT_EnableIpts(void) {}
void ZRT_SaveIptHandler(uint32_t) {}
void ZRT_RestoreIptHandler(uint32_t) {}
ZRT_BOOLEAN ZRT_SetIptHandler(uint32_t) { return 1; }

void xosIpts_BEGIN(void) { kernel::EnterBody(onceIpts); }

}  // extern "C"
