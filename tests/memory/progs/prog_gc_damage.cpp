// Damages a type descriptor, an object or a block in the way named by the
// first argument, then collects; the collector's consistency checks must
// end the program with the assertion code.
#include <qub230m/qub230m.h>

#include <cstring>

namespace {

uint32_t Word(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

uint32_t nodeOffsets[] = {4, 8, ZRT_PL_END};
ZRT_TypeDesc MakeType(uint32_t size, uint32_t* offsets, uint32_t magic = ZRT_TD_MAGIC) {
  ZRT_TypeDesc td{};
  td.size = size;
  td.name = "T";
  td.offsets = offsets;
  td.magic = magic;
  return td;
}
ZRT_TypeDesc node = MakeType(16, nodeOffsets);
// Same layout as node but with magic 0. The cases below plant this descriptor where the collector
// will read a type.
ZRT_TypeDesc bad = MakeType(16, nodeOffsets, 0);

void* roots[200];
// An array entry gives the address of the last element before that of the first, so this one
// covers all 200 roots.
uint32_t rootList[] = {ZRT_PL_ARRAY, Word(&roots[199]), Word(&roots[0]), ZRT_PL_END};
ZRT_ModuleDesc module{nullptr, nullptr, "GcDamage", rootList, nullptr, nullptr, nullptr};

uint32_t fieldOffsets[] = {ZRT_PL_RECORD, Word(&bad), 4, ZRT_PL_END};
// The entries 20 and 4 are 16 apart, the size of bad, so the array holds two records, named last
// one first.
uint32_t arrayOffsets[] = {ZRT_PL_ARRAY, 20, ZRT_PL_RECORD, Word(&bad), 4, ZRT_PL_END};
ZRT_TypeDesc withField = MakeType(16, fieldOffsets);
ZRT_TypeDesc withArray = MakeType(32, arrayOffsets);

uint32_t globalRecords[8];
uint32_t recordGlobals[] = {ZRT_PL_RECORD, Word(&bad), Word(&globalRecords[0]), ZRT_PL_END};
// globalRecords[4] lies 16 bytes past globalRecords[0], which makes two records of type bad here
// as well.
uint32_t arrayGlobals[] = {ZRT_PL_ARRAY, Word(&globalRecords[4]), ZRT_PL_RECORD, Word(&bad),
                           Word(&globalRecords[0]), ZRT_PL_END};
ZRT_ModuleDesc recordModule{nullptr, nullptr, "GcRecords", recordGlobals, nullptr, nullptr, nullptr};
ZRT_ModuleDesc arrayModule{nullptr, nullptr, "GcArrays", arrayGlobals, nullptr, nullptr, nullptr};

void* New(ZRT_TypeDesc* td, uint32_t size, bool sys = false) {
  ZRT_ADDRESS p;
  ZRT_NEW(td, &p, size, sys);
  return p;
}
ZRT_ObjectHeader* HeaderOf(void* p) { return static_cast<ZRT_ObjectHeader*>(p) - 1; }
ZRT_BlockHeader* BlockOf(void* p) {
  // The info word holds the part's distance from its block header in units of 8 bytes, in 11 bits:
  // 3 units put the block 24 bytes below the object header.
  uint32_t units = (HeaderOf(p)->info >> ZRT_OBJ_OFFSET_SHIFT) & 0x7FF;
  return reinterpret_cast<ZRT_BlockHeader*>(reinterpret_cast<char*>(HeaderOf(p)) - 8 * units);
}
void Nothing(ZRT_ADDRESS) {}

void Damage(const char* what) {
  auto is = [what](const char* name) { return std::strcmp(what, name) == 0; };
  bad.self = &bad;
  if (is("object-type")) {
    roots[0] = New(&node, 16);
    // ZRT_NEW checks the magic of the type it is given, so the bad type can only go in once the
    // object exists.
    HeaderOf(roots[0])->td = &bad;
  } else if (is("record-field-type")) {
    roots[0] = New(&withField, 16);
  } else if (is("record-array-type")) {
    roots[0] = New(&withArray, 32);
  } else if (is("global-record-type")) {
    ZRT_MODULEXE(&recordModule);
  } else if (is("global-array-type")) {
    ZRT_MODULEXE(&arrayModule);
  } else if (is("finalized-system")) {
    void* p = New(&node, 16);
    ZRT_DESTRUCTOR(p, Nothing);
    HeaderOf(p)->info |= ZRT_OBJ_SYSTEM;
  } else if (is("variable-garbage")) {
    HeaderOf(New(&node, 200))->td = &bad;
  } else if (is("fixed-survivor")) {
    // No root names this object; the system flag keeps it, so the bad type sits on an object that
    // survives.
    HeaderOf(New(&node, 16, true))->td = &bad;
  } else if (is("large-garbage")) {
    HeaderOf(New(&node, 5000))->td = &bad;
  } else if (is("first-block") || is("later-block")) {
    xrMM_GCAUTO = 1;
    static void* volatile onStack[2];  // copied to the stack below
    onStack[0] = New(&node, 16);
    onStack[1] = New(&node, 200);
    void* low = onStack[0] < onStack[1] ? onStack[0] : onStack[1];
    void* high = onStack[0] < onStack[1] ? onStack[1] : onStack[0];
    // With automatic collection on, the stacks are read too. These volatile copies put both
    // addresses there, and the read after ZRT_COLLECT keeps the array in use until then.
    volatile uint32_t words[2] = {Word(low), Word(high)};
    BlockOf(is("first-block") ? low : high)->magic = 0;
    ZRT_COLLECT();
    (void)words[0];
  } else if (is("compacting-cycle-block")) {
    // A full block keeps 5 nodes, a block on the free ring 100. Automatic
    // collection is off, but a compacting cycle reads the stacks all the
    // same (what they name must not move): that scan meets the damage.
    int kept = 0;
    // Objects 0 to 4 stay in the first block as roots[0..4], and 5 to 168 become garbage. Objects
    // 169 to 268 become roots[5..104], so roots[5] leads to the second block.
    for (int i = 0; i < 169 + 100; ++i) {
      void* p = New(&node, 16);
      if (i < 5 || i >= 169) roots[kept++] = p;
    }
    BlockOf(roots[5])->magic = 0;
    xrMM_DoDefrag = 1;
  }
  ZRT_COLLECT();
}

void Main(int32_t argc, ZRT_ADDRESS argv) {
  ZRT_BEGIN(&argc, argv, 0, 0, 1 << 24);
  ZRT_MODULEXE(&module);
  xrMM_GCAUTO = 0;
  if (argc > 1) Damage(static_cast<char**>(argv)[1]);
  ZRT_StdOutS("survived", 0);
  ZRT_StdOutN();
}

}  // namespace

int main(int argc, char** argv) { return int(ZRT_StartPosix(Main, argc, argv)); }
