// A library component as the compiler would emit it: two modules, Plain
// (no types) and Sample (imports Plain; three record types, a global
// pointer, a global record, a command and a finalizer).
#include <qub230m/qub230m.h>

extern "C" {

// --- Plain -----------------------------------------------------------------
static uint8_t oncePlain;
static ZRT_ModuleDesc plainModule = {nullptr, nullptr, "Plain", nullptr, nullptr, nullptr, nullptr};
static uint32_t plainGlobals[] = {ZRT_PL_END};

void Plain_BEGIN(void) {
  if (oncePlain) return;
  oncePlain = 1;
  ZRT_BEGINDLL(1, 2000000, 4000000);
  plainModule.globals = plainGlobals;
  ComponentModule(&plainModule);
}

// --- Sample ----------------------------------------------------------------
static uint8_t onceSample;
static void MethodA() {}
static void MethodB() {}
static void Command() {}
static ZRT_PROC methods1[] = {MethodA};
static ZRT_PROC methods2[] = {MethodA, MethodB};
static ZRT_PROC commands[] = {Command, nullptr};
static const char* commandNames[] = {"Command", nullptr};

ZRT_TypeDesc Sample_Base, Sample_Ext, Sample_Odd;
extern ZRT_ModuleDesc Sample_Module;
// Base: 8 bytes, a pointer at 0. Ext extends Base: a pointer at 0, a Base
// record at 8. Odd: level -1, its base table is left as compiled.
static uint32_t baseOffsets[] = {4, ZRT_PL_END};
static uint32_t extOffsets[] = {4, ZRT_PL_RECORD, 0 /* &Sample_Base */, 12, ZRT_PL_END};
static uint32_t oddOffsets[] = {ZRT_PL_END};
void* Sample_Pointer;
char Sample_Record[8];
static uint32_t globals[] = {0 /* &Sample_Pointer */, ZRT_PL_RECORD, 0 /* &Sample_Base */,
                             0 /* &Sample_Record */, ZRT_PL_END};

ZRT_ModuleDesc Sample_Module = {nullptr, nullptr, "Sample", globals, commands, commandNames,
                                &Sample_Base};

static void Describe(ZRT_TypeDesc* td, uint32_t size, const char* name, ZRT_TypeDesc* next,
                     ZRT_PROC* methods, uint16_t count, int16_t level, uint32_t* offsets) {
  td->size = size;
  td->name = name;
  td->module = &Sample_Module;
  td->next = next;
  td->methodCount = count;
  td->level = level;
  td->methods = methods;
  td->offsets = offsets;
  td->self = td;
  td->magic = ZRT_TD_MAGIC;
}

static void Finalize() { ZRT_StdOutS("Sample finalized", 0); ZRT_StdOutN(); }

void Sample_BEGIN(void) {
  if (onceSample) return;
  onceSample = 1;
  ZRT_BEGINDLL(1, 2000000, 4000000);
  Plain_BEGIN();
  auto addr = [](void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); };
  Describe(&Sample_Base, 8, "Base", &Sample_Ext, methods1, 1, 0, baseOffsets);
  Describe(&Sample_Ext, 16, "Ext", &Sample_Odd, methods2, 2, 1, extOffsets);
  Describe(&Sample_Odd, 4, "Odd", nullptr, nullptr, 0, -1, oddOffsets);
  Sample_Base.base[0] = &Sample_Base;
  Sample_Ext.base[0] = &Sample_Base;
  Sample_Ext.base[1] = &Sample_Ext;
  Sample_Odd.base[0] = &Sample_Base;
  extOffsets[2] = addr(&Sample_Base);
  globals[0] = addr(&Sample_Pointer);
  globals[2] = addr(&Sample_Base);
  globals[3] = addr(Sample_Record);
  ComponentModule(&Sample_Module);
  ComponentFinal(Finalize);
}

}  // extern "C"
