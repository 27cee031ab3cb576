// The per-component glue. Every component links its own copy (hidden), so
// the three glue words below are the component's own: its module handle, its
// finalizer chain and its list of registered (copied) module descriptors.
//
// The module handle is the address of the component's ELF header, which the
// linker provides as __ehdr_start in every object it links.
#include "qub230m/frames.h"
#include "qub230m/kernel.h"

extern "C" const char __ehdr_start[] __attribute__((visibility("hidden")));

namespace {

uint32_t moduleHandle;
ZRT_ADDRESS finalizerChain;
ZRT_ModuleDesc* moduleList;

__attribute__((constructor)) void Load() {
  ComponentInitTerm(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__ehdr_start)), 0);
}

__attribute__((destructor)) void Unload() { ComponentInitTerm(moduleHandle, 1); }

}  // namespace

extern "C" {

uint32_t ComponentInitTerm(uint32_t hmod, uint32_t flag) {
  if (flag == 0) {
    moduleHandle = hmod;
    ZRT_HISTORY_REG(hmod, reinterpret_cast<ZRT_ADDRESS>(&ComponentInitTerm));
  } else {
    ZRT_EXITDLL(&finalizerChain);
    ZRT_EXIT_HISTORY(moduleHandle);
    ZRT_DISABLE_COMPONENT(moduleList);
  }
  return 1;
}

void ComponentModule(ZRT_ModuleDesc* md) { ZRT_MODULEDLL(&moduleList, md, moduleHandle); }

void ComponentFinal(ZRT_PROC proc) { ZRT_FINALDLL(&finalizerChain, proc); }

}  // extern "C"
