// Loads the sample component, registers its modules, checks the copies and
// their resolved references, unloads it and checks that the copies were
// neutralised; finally calls a method of an unloaded type (trap 22).
// Prints "ok <what>" or "FAIL <what>" per check.
#include <dlfcn.h>

#include <cstring>
#include <qub230m/qub230m.h>

namespace {

// Prints exactly one line per check. The test that runs this program expects 25 lines: 22 checks,
// the finalizer's line, the announcement before the last call and the trap message. Adding or
// removing a check changes that number.
void Check(bool ok, const char* what) {
  ZRT_StdOutS(ok ? "ok " : "FAIL ", 0);
  ZRT_StdOutS(what, 0);
  ZRT_StdOutN();
}

ZRT_ModuleDesc* Find(const char* name) {
  for (ZRT_ModuleDesc* m = ZRT_MODULES; m; m = m->next)
    if (std::strcmp(m->name, name) == 0) return m;
  return nullptr;
}

const char* At(const void* p, uint32_t bytes) { return static_cast<const char*>(p) + bytes; }

// Each copy is one packed block with 4-byte words. Base takes 112 bytes, two offset words (8) and
// one method (4), so Ext starts 28 + 124 = 152 bytes after the module. Ext takes 112 + 20 + 8 =
// 140, which puts Odd at 292.
void CheckCopies(void* lib, ZRT_ModuleDesc* sample, ZRT_ModuleDesc* plain) {
  auto* original = static_cast<ZRT_ModuleDesc*>(dlsym(lib, "Sample_Module"));
  auto* base = static_cast<ZRT_TypeDesc*>(dlsym(lib, "Sample_Base"));
  Check(sample != original && sample->componentLink == plain, "module copied, component list");
  Check(plain->types == nullptr && plain->componentLink == nullptr, "plain module: descriptor only");
  ZRT_TypeDesc* b = sample->types;
  Check(At(sample, 28) == reinterpret_cast<char*>(b), "first type follows the 28-byte module");
  Check(At(b, 112) == reinterpret_cast<char*>(b->offsets), "offsets follow the type");
  Check(At(b->offsets, 8) == reinterpret_cast<char*>(b->methods), "methods follow the offsets");
  ZRT_TypeDesc* e = b->next;
  Check(At(b->methods, 4) == reinterpret_cast<char*>(e), "next type follows the methods");
  ZRT_TypeDesc* odd = e->next;
  Check(At(e, 112 + 20 + 8) == reinterpret_cast<char*>(odd), "sizes: 112 + list + methods");
  Check(odd->next == nullptr && odd->module == sample && e->module == sample, "links of copies");
  // The original's self link now leads to the copy as well, so both descriptors name the same one.
  Check(base->self == b && b->self == b, "self links name the copy");
  Check(e->base[0] == b && e->base[1] == e, "base table resolved to copies");
  Check(odd->base[0] == base, "negative level keeps its base table");
  Check(e->offsets[2] == reinterpret_cast<uintptr_t>(b), "record mark in offsets resolved");
  Check(sample->globals[2] == reinterpret_cast<uintptr_t>(b), "record mark in globals resolved");
  // Both descriptors share this list, so the mark checked just above was resolved in the
  // component's own array.
  Check(sample->globals == original->globals, "global list not copied");
}

// Runs after dlclose, so it may touch the registered copies but not the originals or anything else
// inside the library.
void CheckNeutralised(ZRT_ModuleDesc* sample, ZRT_ModuleDesc* plain) {
  Check(sample->name[0] == 0 && plain->name[0] == 0, "names emptied");
  Check(sample->types->name[0] == 0, "type names emptied");
  Check(sample->commands == nullptr && sample->commandNames[0] == nullptr, "no commands");
  Check(sample->globals[0] == ZRT_PL_END, "empty global list");
  Check(sample->types->size == 8 && sample->types->offsets[0] == 4, "sizes and offsets kept");
  bool listed = false;
  // Compares addresses because the names are now empty and Find could no longer match them.
  for (ZRT_ModuleDesc* m = ZRT_MODULES; m; m = m->next) listed = listed || m == sample;
  Check(listed, "still on the module list");
}

void Main(int32_t argc, ZRT_ADDRESS argv) {
  ZRT_BEGIN(&argc, argv, 1, 2000000, 4000000);
  char** args = static_cast<char**>(argv);
  void* lib = dlopen(args[1], RTLD_NOW);
  Check(lib != nullptr, "loaded");
  if (!lib) return;
  // Sample_BEGIN starts Plain first and then registers itself, so this one call must put both
  // modules on the list.
  reinterpret_cast<void (*)()>(dlsym(lib, "Sample_BEGIN"))();
  ZRT_ModuleDesc* sample = Find("Sample");
  ZRT_ModuleDesc* plain = Find("Plain");
  Check(sample && plain, "registered");
  if (!sample || !plain) return;
  CheckCopies(lib, sample, plain);
  ZRT_PROC method = sample->types->next->methods[1];
  dlclose(lib);
  CheckNeutralised(sample, plain);
  // Read again after unloading: the earlier value is the address of MethodB inside the library,
  // while the copy's table must now lead to the procedure that raises trap 22.
  method = sample->types->next->methods[1];
  ZRT_StdOutS("calling a method of an unloaded type", 0);
  ZRT_StdOutN();
  method();
  Check(false, "method call returned");
}

}  // namespace

int main(int argc, char** argv) { return static_cast<int>(ZRT_StartPosix(Main, argc, argv)); }
