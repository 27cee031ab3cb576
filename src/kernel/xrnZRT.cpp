// xrnZRT: module registration.
//
// ZRT_MODULES is the global list of module descriptors, most recent first;
// a descriptor stays on it for the life of the process. Registration
// resolves every type-descriptor reference in the module's lists through the
// descriptors' self links, so that references end at the descriptor in use
// for each type: a library component's descriptors are copied into permanent
// memory first (ZRT_MODULEDLL) and their originals' self links name the
// copies. When the component is freed, ZRT_DISABLE_COMPONENT neutralises the
// copies: empty names, no commands, methods that raise trap 22; sizes and
// pointer lists stay valid so the collector can still handle live objects.
//
// A word-by-word walk of a pointer list is enough to find its record marks:
// no position or descriptor address in such a list can equal 1 or 3.
#include <cstring>

#include "kernel/body.h"
#include "memory/objheap.h"
#include "qub230m/frames.h"
#include "qub230m/kernel.h"

namespace {

uint32_t emptyPointerList = ZRT_PL_END;

void ResolveList(uint32_t* list) {
  for (uint32_t* w = list; *w != ZRT_PL_END; ++w) {
    if (*w != ZRT_PL_RECORD) continue;
    ++w;
    auto* td = reinterpret_cast<ZRT_TypeDesc*>(*w);
    *w = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(td->self));
  }
}

void ResolveType(ZRT_TypeDesc* td) {
  for (int k = 0; k <= td->level && k < 16; ++k)
    if (td->base[k] != nullptr) td->base[k] = td->base[k]->self;
  ResolveList(td->offsets);
}

uint32_t ListWords(const uint32_t* list) {
  uint32_t n = 1;
  while (list[n - 1] != ZRT_PL_END) ++n;
  return n;
}

uint32_t CopySize(const ZRT_ModuleDesc* md) {
  uint32_t size = sizeof(ZRT_ModuleDesc);
  for (const ZRT_TypeDesc* td = md->types; td != nullptr; td = td->next)
    size += sizeof(ZRT_TypeDesc) + 4 * ListWords(td->offsets) + 4 * td->methodCount;
  return size;
}

// Copies td, its pointer-offset list and its method table to `at`; returns
// the address after them.
char* CopyType(ZRT_TypeDesc* td, ZRT_ModuleDesc* module, char* at) {
  auto* c = reinterpret_cast<ZRT_TypeDesc*>(at);
  std::memcpy(c, td, sizeof *c);
  at += sizeof *c;
  uint32_t words = ListWords(td->offsets);
  std::memcpy(at, td->offsets, 4 * words);
  c->offsets = reinterpret_cast<uint32_t*>(at);
  at += 4 * words;
  if (td->methodCount != 0) {
    std::memcpy(at, td->methods, 4 * td->methodCount);
    c->methods = reinterpret_cast<ZRT_PROC*>(at);
    at += 4 * td->methodCount;
  }
  c->module = module;
  c->next = nullptr;
  c->self = c;
  td->self = c;
  return at;
}

void UnloadedMethod() { ZRT_TRAP_F(ZRT_TRAP_UNLOADED); }

void Neutralise(ZRT_ModuleDesc* md) {
  auto* empty = reinterpret_cast<const char*>(&objheap::emptyWord);
  md->name = empty;
  md->globals = &emptyPointerList;
  md->commands = nullptr;
  md->commandNames = reinterpret_cast<const char**>(&objheap::emptyWord);
  for (ZRT_TypeDesc* td = md->types; td != nullptr; td = td->next) {
    td->name = empty;
    for (uint32_t i = 0; i < td->methodCount; ++i) td->methods[i] = UnloadedMethod;
  }
}

}  // namespace

extern "C" {

ZRT_ModuleDesc* ZRT_MODULES;

void ZRT_MODULEXE(ZRT_ModuleDesc* md) {
  objheap::EnsureInitialised();
  objheap::LockModuleList();
  md->next = ZRT_MODULES;
  ZRT_MODULES = md;
  ResolveList(md->globals);
  for (ZRT_TypeDesc* td = md->types; td != nullptr; td = td->next) ResolveType(td);
  objheap::UnlockModuleList();
}

void ZRT_MODULEDLL(ZRT_ModuleDesc** list, ZRT_ModuleDesc* md, uint32_t) {
  objheap::EnsureInitialised();
  char* at = static_cast<char*>(ZRT_gmalloc(CopySize(md)));
  // The OS refusing the block would otherwise leave the module unregistered
  // and its objects untraceable: report it as the heap's own failure.
  if (at == nullptr) ZRT_TRAP_F(ZRT_TRAP_HEAP);
  auto* copy = reinterpret_cast<ZRT_ModuleDesc*>(at);
  std::memcpy(copy, md, sizeof *copy);
  at += sizeof *copy;
  ZRT_TypeDesc* last = nullptr;
  for (ZRT_TypeDesc* td = md->types; td != nullptr; td = td->next) {
    auto* c = reinterpret_cast<ZRT_TypeDesc*>(at);
    at = CopyType(td, copy, at);
    if (last) last->next = c; else copy->types = c;
    last = c;
  }
  copy->componentLink = *list;
  *list = copy;
  ZRT_MODULEXE(copy);
}

ZRT_BOOLEAN ZRT_DISABLE_COMPONENT(ZRT_ModuleDesc* list) {
  if (TERMINATION_IsTerminating() || TERMINATION_HasHalted()) return 0;
  for (ZRT_ModuleDesc* md = list; md != nullptr; md = md->componentLink) Neutralise(md);
  return 0;
}

static uint8_t oncexrnZRT;
void xrnZRT_BEGIN(void) { kernel::EnterBody(oncexrnZRT); }

}  // extern "C"
