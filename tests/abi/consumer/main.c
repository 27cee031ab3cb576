/* A C program built against the installed library: the headers compile as
 * C (their record layouts are checked by static assertions), the program
 * starts the way a compiled program does, writes through the kernel and
 * allocates through the typed entry points. */
#include <qub230m/qub230m.h>

/* The layouts compiled code relies on, restated from the binding contract
 * rather than taken from the headers' own checks. */
_Static_assert(sizeof(ZRT_ModuleDesc) == 28, "module descriptor");
/* With 4-byte pointers the five pointer fields run on without gaps from 8 to 24, and the last ends
   at 28, the asserted size. */
_Static_assert(offsetof(ZRT_ModuleDesc, name) == 8, "module name");
_Static_assert(offsetof(ZRT_ModuleDesc, globals) == 12, "module globals");
_Static_assert(offsetof(ZRT_ModuleDesc, commands) == 16, "module commands");
_Static_assert(offsetof(ZRT_ModuleDesc, commandNames) == 20, "module command names");
_Static_assert(offsetof(ZRT_ModuleDesc, types) == 24, "module types");
_Static_assert(sizeof(ZRT_TypeDesc) == 112, "type descriptor");
_Static_assert(offsetof(ZRT_TypeDesc, name) == 4, "type name");
_Static_assert(offsetof(ZRT_TypeDesc, module) == 8, "type module");
_Static_assert(offsetof(ZRT_TypeDesc, next) == 12, "type next");
_Static_assert(offsetof(ZRT_TypeDesc, methodCount) == 16, "method count");
_Static_assert(offsetof(ZRT_TypeDesc, level) == 18, "extension level");
/* The table spans 20 up to 84, where the methods field starts: 64 bytes, or sixteen 4-byte
   entries. */
_Static_assert(offsetof(ZRT_TypeDesc, base) == 20, "base table");
_Static_assert(offsetof(ZRT_TypeDesc, methods) == 84, "method table");
_Static_assert(offsetof(ZRT_TypeDesc, offsets) == 88, "pointer offsets");
_Static_assert(offsetof(ZRT_TypeDesc, queueNext) == 92, "queue next");
_Static_assert(offsetof(ZRT_TypeDesc, pendingFirst) == 96, "pending first");
_Static_assert(offsetof(ZRT_TypeDesc, pendingLast) == 100, "pending last");
_Static_assert(offsetof(ZRT_TypeDesc, self) == 104, "self link");
_Static_assert(offsetof(ZRT_TypeDesc, magic) == 108, "type magic");
_Static_assert(sizeof(ZRT_ObjectHeader) == 8, "object header");
_Static_assert(offsetof(ZRT_ObjectHeader, info) == 4, "info word");
/* A size of 31 is possible only with byte alignment, so the record has no tail padding. */
_Static_assert(sizeof(ZRT_BlockHeader) == 31, "block header");

static uint32_t pointerAt0[] = {4, ZRT_PL_END};
/* The initializer is positional, so it depends on the field order asserted above. The descriptor
   refers to itself twice: as entry 0 of its own base table, matching level 0, and in the self
   link. */
static ZRT_TypeDesc node = {8, "Node", 0, 0, 0, 0, {&node}, 0, pointerAt0, 0, 0, 0, &node,
                            ZRT_TD_MAGIC};

/* Returns null when all records match, otherwise the name of the first group that differs; later
   groups are then not tried. */
static const char* CheckRecords(void) {
  uint32_t objects = ZRT_objects;
  ZRT_ADDRESS p;
  ZRT_NEW(&node, &p, 8, 0);
  const uint32_t* w = (const uint32_t*)p;
  if (p == 0 || ZRT_GET_TD(p) != &node || w[-2] != (uint32_t)(uintptr_t)&node) return "type word";
  /* The info word carries the size above its low 18 bits, so an 8-byte node gives 8 << 18; the low
     bits are ignored here. */
  if (w[-1] >> 18 != 8 || w[0] != 0 || w[1] != 0) return "info word or zero fill";
  uint32_t lens[2] = {2, 3};
  ZRT_ADDRESS a;
  ZRT_NEW_OPEN(zrt_td_ptr, &a, 4, lens, 2, 0);
  const uint32_t* d = (const uint32_t*)a;
  /* For lengths {2, 3} of 4-byte elements, the words after the data address are the inner length
     3, the row size 3 * 4 = 12 and the outer length 2. */
  if (d[0] == 0 || d[1] != 3 || d[2] != 12 || d[3] != 2) return "dynamic-array descriptor";
  ZRT_ADDRESS m;
  ZRT_ALLOCATE(&m, 100);
  /* The three allocations together must raise the object count by four. */
  if (m == 0 || ZRT_GET_TD(m) != zrt_td_null || ZRT_objects != objects + 4) return "explicit memory";
  ZRT_DEALLOCATE(&m);
  /* Deallocating must also clear the caller's pointer, and takes only one object off the count. */
  return m == 0 && ZRT_objects == objects + 3 ? 0 : "deallocation";
}

static void Main(int32_t argc, ZRT_ADDRESS argv) {
  char** args = (char**)argv;
  ZRT_BEGIN(&argc, argv, 0, 0, 1 << 20);
  ZRT_StdOutS("consumer:", 0);
  for (int32_t i = 1; i < argc; ++i) {
    ZRT_StdOutS(" ", 0);
    ZRT_StdOutS(args[i], 0);
  }
  ZRT_StdOutN();
  const char* fault = CheckRecords();
  /* The verdict is carried by the printed text, since Main returns nothing. */
  ZRT_StdOutS(fault ? "records: wrong " : "records: ok", 0);
  if (fault) ZRT_StdOutS(fault, 0);
  ZRT_StdOutN();
}

int main(int argc, char** argv) { return (int)ZRT_StartPosix(Main, argc, argv); }
