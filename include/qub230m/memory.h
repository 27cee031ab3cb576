/* Module and type descriptors (emitted by the compiler into every
 * component's static data) and the allocation entry points. */
#ifndef QUB230M_MEMORY_H
#define QUB230M_MEMORY_H

#include "qub230m/types.h"

QUB_EXTERN_C_BEGIN

#define ZRT_TD_MAGIC 0x93678150u

/* Pointer-list marks; positions are never 1, 2 or 3. */
enum { ZRT_PL_END = 1, ZRT_PL_ARRAY = 2, ZRT_PL_RECORD = 3 };

struct ZRT_TypeDesc;

/* Module descriptor (the compiler emits next and componentLink as 0). */
typedef struct QUB_PACKED ZRT_ModuleDesc {
  struct ZRT_ModuleDesc* next;          /* global list ZRT_MODULES */
  struct ZRT_ModuleDesc* componentLink; /* next module of the same component */
  const char* name;
  uint32_t* globals;                    /* global pointer list, absolute positions */
  ZRT_PROC* commands;                   /* NIL-terminated */
  const char** commandNames;            /* NIL-terminated, same order */
  struct ZRT_TypeDesc* types;           /* first type descriptor or NIL */
} ZRT_ModuleDesc;
QUB_STATIC_ASSERT(sizeof(ZRT_ModuleDesc) == 28, "module descriptor is 28 bytes");

/* Type descriptor (one per record type). */
typedef struct QUB_PACKED ZRT_TypeDesc {
  uint32_t size;                        /* bytes of one value */
  const char* name;
  ZRT_ModuleDesc* module;
  struct ZRT_TypeDesc* next;            /* next type of the same module */
  uint16_t methodCount;
  int16_t level;                        /* extension level */
  struct ZRT_TypeDesc* base[16];        /* base[level] is the type itself */
  ZRT_PROC* methods;
  uint32_t* offsets;                    /* pointer list, positions = offset + 4 */
  uint32_t queueNext;                   /* collector's work queue, 0 outside */
  uint32_t pendingFirst;
  uint32_t pendingLast;
  struct ZRT_TypeDesc* self;            /* the descriptor in use for the type */
  uint32_t magic;                       /* ZRT_TD_MAGIC */
} ZRT_TypeDesc;
QUB_STATIC_ASSERT(sizeof(ZRT_TypeDesc) == 112, "type descriptor is 112 bytes");
QUB_STATIC_ASSERT(offsetof(ZRT_TypeDesc, methodCount) == 16, "method count at 16");
QUB_STATIC_ASSERT(offsetof(ZRT_TypeDesc, base) == 20, "base table at 20");
QUB_STATIC_ASSERT(offsetof(ZRT_TypeDesc, methods) == 84, "methods at 84");
QUB_STATIC_ASSERT(offsetof(ZRT_TypeDesc, offsets) == 88, "offsets at 88");
QUB_STATIC_ASSERT(offsetof(ZRT_TypeDesc, self) == 104, "self link at 104");
QUB_STATIC_ASSERT(offsetof(ZRT_TypeDesc, magic) == 108, "magic at 108");

/* Memory straight from the OS and the permanent small-record allocator. */
ZRT_ADDRESS ZRT_gmalloc(uint32_t size);        /* committed, outside the heap; NIL when refused */
void ZRT_gfree(ZRT_ADDRESS p);
ZRT_ADDRESS ZRT_AllocMem(uint32_t size);       /* permanent record of at most 4096 bytes, or NIL */
void ZRT_InitMem(void);                        /* forgets the current page */
void ZRT_ZeroMem(ZRT_ADDRESS p, uint32_t length);

/* Heap settings. */
void ZRT_GC_INIT(ZRT_BOOLEAN gcAuto, int32_t gcThreshold, int32_t heapLimit);
void ZRT_GC_INCREASE(ZRT_BOOLEAN gcAuto, int32_t gcThreshold, int32_t heapLimit);

/* Set once the object heap exists (first module registration). */
extern ZRT_BOOLEAN xrMM_O2MM_init;

QUB_EXTERN_C_END

#endif
