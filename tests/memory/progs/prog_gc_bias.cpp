// A finalizer that another thread's allocation waits for. The program's
// only thread holds the heap until then; a collection that one of its
// allocations starts (of `argv[1]` bytes: a fixed-size class or class 0)
// runs the finalizer, which makes a second thread allocate and waits for
// it, and the allocation goes on. Then a third thread allocates. Prints
// "finalized", "allocated" twice and "end of program"; a heap left held
// makes the third thread wait for ever.
#include <qub230m/qub230m.h>

#include <cstdlib>
#include <thread>

namespace {

uint32_t Word(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

uint32_t noPointers[] = {ZRT_PL_END};
ZRT_TypeDesc objType{};
void* roots[1];
uint32_t rootList[] = {Word(&roots[0]), ZRT_PL_END};
ZRT_ModuleDesc module{nullptr, nullptr, "GcBias", rootList, nullptr, nullptr, nullptr};

void Say(const char* text) {
  ZRT_StdOutS(text, 0);
  ZRT_StdOutN();
}

void AllocateOnAnotherThread() {
  std::thread([] {
    ZRT_ADDRESS p;
    ZRT_ALLOCATE(&p, 40);
    ZRT_DEALLOCATE(&p);
  }).join();
  Say("allocated");
}

bool finalized;
void Finalize(ZRT_ADDRESS) {
  finalized = true;
  Say("finalized");
  AllocateOnAnotherThread();
}

void Raise(ZRT_ADDRESS) { ZRT_TRAP_F(ZRT_wholeDivException); }

void Register(ZRT_Finalizer f) {
  ZRT_ADDRESS p;
  ZRT_NEW(&objType, &p, 16, 0);
  ZRT_DESTRUCTOR(p, f);
}

// The first finalizer raises, which leaves the second pending until the
// next collection.
void CollectCatching() {
  ZRT_Frame f;
  ZRT_XInitHandler(&f);
  if (ZRT_setjmp(&f.jmpbuf) < 2) {
    ZRT_COLLECT();
    ZRT_XOFF();
  }
  ZRT_XREMOVE();
}

void Main(int32_t argc, ZRT_ADDRESS argv) {
  ZRT_BEGIN(&argc, argv, 0, 1 << 20, 1 << 24);
  objType.size = 16;
  objType.name = "Obj";
  objType.offsets = noPointers;
  objType.magic = ZRT_TD_MAGIC;
  ZRT_MODULEXE(&module);
  uint32_t size = argc > 1 ? uint32_t(std::atoi(static_cast<char**>(argv)[1])) : 16;
  Register(Raise);
  Register(Finalize);
  CollectCatching();
  xrMM_GCAUTO = 1;
  for (uint32_t i = 0; i < 1000000 && !finalized; ++i) ZRT_NEW(&objType, &roots[0], size, 0);
  AllocateOnAnotherThread();
  Say("end of program");
}

}  // namespace

int main(int argc, char** argv) { return int(ZRT_StartPosix(Main, argc, argv)); }
