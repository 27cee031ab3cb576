// Finalizers during collections and at program end. Prints, in order:
// what ran during the collections, "end of program", then what ran at exit.
// With the argument "again", the finalizers run at exit register again
// instead: themselves, and objects of their own.
#include <qub230m/qub230m.h>

namespace {

uint32_t Word(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

struct Obj {
  uint32_t id;
};
uint32_t noPointers[] = {ZRT_PL_END};
ZRT_TypeDesc objType{};

void* roots[4];
uint32_t rootList[] = {ZRT_PL_ARRAY, Word(&roots[3]), Word(&roots[0]), ZRT_PL_END};
ZRT_ModuleDesc module{nullptr, nullptr, "GcFinal", rootList, nullptr, nullptr, nullptr};

void Say(const char* text, uint32_t id) {
  ZRT_StdOutS(text, 0);
  ZRT_StdOutD(id, 0);
  ZRT_StdOutN();
}
void Collected(ZRT_ADDRESS p) { Say("collected: ", static_cast<Obj*>(p)->id); }
void Finalized(ZRT_ADDRESS p) { Say("finalized ", static_cast<Obj*>(p)->id); }
void Raises(ZRT_ADDRESS p) {
  ZRT_StdOutS("raises ", 0);
  Say("in finalizer ", static_cast<Obj*>(p)->id);
  ZRT_TRAP_F(ZRT_wholeDivException);
}

Obj* New(uint32_t id, ZRT_Finalizer f) {
  ZRT_ADDRESS p;
  ZRT_NEW(&objType, &p, sizeof(Obj), 0);
  static_cast<Obj*>(p)->id = id;
  ZRT_DESTRUCTOR(p, f);
  return static_cast<Obj*>(p);
}

// At exit: registers the object again (it is skipped, having been finalized
// at exit already) and a new object whose finalizer registers another one
// (run once, in the one further pass; what that registers is not run).
void Chain(ZRT_ADDRESS p) {
  Say("chained ", static_cast<Obj*>(p)->id);
  New(static_cast<Obj*>(p)->id + 1, Chain);
}
void Again(ZRT_ADDRESS p) {
  Say("again ", static_cast<Obj*>(p)->id);
  ZRT_DESTRUCTOR(p, Again);
  New(static_cast<Obj*>(p)->id * 10, Chain);
}

void CollectCatching() {
  ZRT_Frame f;
  ZRT_XInitHandler(&f);
  if (ZRT_setjmp(&f.jmpbuf) < 2) {
    ZRT_COLLECT();
    ZRT_XOFF();
  } else {
    ZRT_StdOutS("raised in a collection", 0);
    ZRT_StdOutN();
  }
  ZRT_XREMOVE();
}

void Main(int32_t argc, ZRT_ADDRESS argv) {
  ZRT_BEGIN(&argc, argv, 0, 0, 1 << 24);
  objType.size = sizeof(Obj);
  objType.name = "Obj";
  objType.offsets = noPointers;
  objType.magic = ZRT_TD_MAGIC;
  ZRT_MODULEXE(&module);
  xrMM_GCAUTO = 0;
  if (argc > 1) {  // "again"
    roots[0] = New(1, Again);
    New(2, Again);
    ZRT_StdOutS("end of program", 0);
    ZRT_StdOutN();
    return;
  }
  New(1, Collected);       // unreachable: finalized by the collection only
  ZRT_COLLECT();
  ZRT_COLLECT();
  roots[0] = New(2, Finalized);
  roots[1] = New(4, Finalized);
  roots[2] = New(3, Raises);
  New(5, Raises);          // unreachable: raises in the collection,
  New(6, Finalized);       // which leaves this one pending until the end
  CollectCatching();
  ZRT_StdOutS("end of program", 0);
  ZRT_StdOutN();
}

}  // namespace

int main(int argc, char** argv) { return int(ZRT_StartPosix(Main, argc, argv)); }
