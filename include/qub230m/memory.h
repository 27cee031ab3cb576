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

/* Heap objects and blocks ---------------------------------------------- */

/* Object header: the 8 bytes in front of every heap object (the object is
 * at header + 8). Compiled code reads the type word for type tests.
 *   info = s << 18 | (header - block) / 8 << 7 | flags
 * where s is the requested size. A class 12 (large) object has s and the
 * distance 0 and its size in its block's free field; a free part stores
 * part size - 8 as s, so that (s + 15) AND NOT 7 is every part's size. */
typedef struct QUB_PACKED ZRT_ObjectHeader {
  union {
    struct ZRT_TypeDesc* td;            /* a live object's type (zrt_td_null: untyped) */
    struct ZRT_ObjectHeader* nextFree;  /* a free part: the next free part */
    uint32_t word;                      /* during a collection: queue link, forwarding address */
  };
  uint32_t info;
} ZRT_ObjectHeader;
QUB_STATIC_ASSERT(sizeof(ZRT_ObjectHeader) == 8, "object header is 8 bytes");

/* Flags of the info word. */
enum {
  ZRT_OBJ_SYSTEM = 0x01,     /* never collected until disposed */
  ZRT_OBJ_EXPLICIT = 0x02,   /* explicit memory; also while being handed out */
  ZRT_OBJ_MARKED = 0x04,     /* reached in the current collection */
  ZRT_OBJ_LARGE = 0x08,      /* class 12 object */
  ZRT_OBJ_MOVED = 0x10,      /* moved by compaction: type word is the new header */
  ZRT_OBJ_STACKREF = 0x20,   /* referenced from a stack in the current collection */
  ZRT_OBJ_FINALIZED = 0x40   /* a finalizer is registered */
};
#define ZRT_OBJ_SIZE_SHIFT 18
#define ZRT_OBJ_OFFSET_SHIFT 7
#define ZRT_OBJ_FLAGS 0x7Fu

#define ZRT_BLOCK_MAGIC 0x12345678u

/* Block header, at the start of every heap block; the payload begins 32
 * bytes after the block's start. Ring sentinels have size 0 and magic 0. */
typedef struct QUB_PACKED ZRT_BlockHeader {
  uint32_t size;                     /* payload: 4064, or a class 12 block's part size */
  struct ZRT_BlockHeader* next;      /* ring links */
  struct ZRT_BlockHeader* prev;
  struct ZRT_BlockHeader* sortLink;  /* the collector's block index */
  uint8_t variable;                  /* 1 for a class 0 block */
  uint8_t pinned;                    /* holds a part that must not move */
  uint8_t cls;                       /* 0 to 12 */
  uint32_t free;                     /* free payload bytes; class 12: the object's size */
  ZRT_ObjectHeader* freeList;        /* free parts by ascending address, or NIL */
  uint32_t magic;                    /* ZRT_BLOCK_MAGIC */
} ZRT_BlockHeader;
QUB_STATIC_ASSERT(sizeof(ZRT_BlockHeader) == 31, "block header is 31 bytes");
QUB_STATIC_ASSERT(offsetof(ZRT_BlockHeader, variable) == 16, "variable flag at 16");
QUB_STATIC_ASSERT(offsetof(ZRT_BlockHeader, cls) == 18, "class at 18");
QUB_STATIC_ASSERT(offsetof(ZRT_BlockHeader, free) == 19, "free count at 19");
QUB_STATIC_ASSERT(offsetof(ZRT_BlockHeader, freeList) == 23, "free list at 23");
QUB_STATIC_ASSERT(offsetof(ZRT_BlockHeader, magic) == 27, "magic at 27");

/* Heap state. Rings: element c names the sentinel of class c's ring. */
extern ZRT_BlockHeader* xrMM_f_blocks[13];  /* blocks with free parts */
extern ZRT_BlockHeader* xrMM_b_blocks[13];  /* full blocks of classes 1 to 11 */
extern uint32_t xrMM_parts[12];             /* parts per block of class 1..11 */
extern uint32_t ZRT_busymem;                /* bytes of all blocks, headers included */
extern uint32_t ZRT_usedmem;                /* requested bytes of all live objects */
extern uint32_t ZRT_objects;                /* live objects */
extern uint32_t ZRT_threshold;              /* soft limit on busy memory; 0FFFFFFFFH: none */
extern uint32_t ZRT_maxmem;                 /* hard limit on busy memory; 0FFFFFFFFH: none */
extern int32_t xrMM_GCTHRESCNT;             /* bytes that may still go past the threshold */
extern ZRT_BOOLEAN xrMM_GCAUTO;             /* collect when an allocation fails; scan stacks */
extern ZRT_BOOLEAN xrMM_DoDefrag;           /* the next collection also compacts */
extern ZRT_PROC xrMM_COLLECTOR;             /* collector hook, called with the heap mutex held */
extern ZRT_BOOLEAN xrMM_O2MM_init;          /* set once the object heap exists */
/* For compiled programs only; the library leaves them 0. */
extern uint32_t xrMM_blk_max, xrMM_blk_min, xrMM_blockno, xrMM_cur_offs, xrMM_cur_td, ZRT_hline;

/* Built-in type descriptors: pointer elements; untyped memory. */
extern ZRT_TypeDesc* zrt_td_ptr;
extern ZRT_TypeDesc* zrt_td_null;

/* The block heap. xrMM_allocate: a part for size bytes (type zrt_td_null,
 * explicit flag) or NIL, after at most one collection. xrMM_dealloc returns
 * a part of class 0 to 11 and xrMM_free_block a block; neither adjusts
 * ZRT_usedmem or ZRT_objects. */
void xrMM_allocate(ZRT_ObjectHeader** hdr, uint32_t size);
void xrMM_dealloc(ZRT_ObjectHeader* hdr);
void xrMM_free_block(ZRT_BlockHeader* block);
void xrMM_MakeBusy(ZRT_BlockHeader* block);
void xrMM_MakeFree(ZRT_BlockHeader* block);
uint32_t xrMM_Align(uint32_t size);              /* (size + 15) AND NOT 7 */
void xrMM_SetNil(ZRT_ADDRESS p, uint32_t length);
void xrMM_SetGap(ZRT_ADDRESS p);
void xrMM_ini_type_desc(ZRT_TypeDesc** td, const char* name, uint32_t nameLength, uint32_t size,
                        uint32_t* offsets);
void xrMM_BEGIN(void);

/* Typed allocation --------------------------------------------------------
 * Traced objects (ZRT_NEW, ZRT_NEW_OPEN) carry their type descriptor, are
 * zero-filled unless typed zrt_td_null and are freed by the collector;
 * explicit memory (ZRT_ALLOCATE and the dynamic-array operations) is typed
 * zrt_td_null and freed at once by ZRT_DEALLOCATE. No memory for ZRT_NEW or
 * ZRT_NEW_OPEN is trap 18; the explicit operations yield NIL instead. */
void ZRT_NEW(ZRT_TypeDesc* td, ZRT_ADDRESS* p, uint32_t size, ZRT_BOOLEAN sys);
/* n dimensions, 1 to 8 (any other n is trap 1), lengths outermost first;
 * p := the dynamic-array descriptor, which is also the result. */
ZRT_ADDRESS ZRT_NEW_OPEN(ZRT_TypeDesc* td, ZRT_ADDRESS* p, uint32_t elementSize,
                         const uint32_t* lens, uint32_t n, ZRT_BOOLEAN sys);
void ZRT_DISPOSE(ZRT_ADDRESS* p);
void ZRT_ALLOCATE(ZRT_ADDRESS* p, uint32_t size);
void ZRT_DEALLOCATE(ZRT_ADDRESS* p);
void ZRT_DYNALLOCATE(ZRT_ADDRESS* p, uint32_t elementSize, const uint32_t* lens, uint32_t n);
void ZRT_DYNDEALLOCATE(ZRT_ADDRESS* p);
void ZRT_DYNCALLOCATE(ZRT_ADDRESS* p, uint32_t elementSize, const uint32_t* lens, uint32_t n);
void ZRT_DYNCDEALLOCATE(ZRT_ADDRESS* p);
/* Fills a dynamic-array descriptor of n >= 1 dimensions (n = 0 is trap 1):
 * *size goes in as the element size and comes out as the bytes of all
 * elements, 0FFFFFFFFH when that does not fit in 32 bits. */
void ZRT_InitDesc(ZRT_ADDRESS desc, uint32_t* size, const uint32_t* lens, uint32_t n);
uint32_t xrMM_DynarrDescSize(uint32_t n);       /* 8n + 8 */
ZRT_TypeDesc* ZRT_GET_TD(ZRT_ADDRESS p);        /* the type word of a heap object */
void xrO2MM_BEGIN(void);
void xrM2MM_BEGIN(void);
void xrnGetTD_BEGIN(void);

/* Heap settings and collection. */
void ZRT_GC_INIT(ZRT_BOOLEAN gcAuto, int32_t gcThreshold, int32_t heapLimit);
void ZRT_GC_INCREASE(ZRT_BOOLEAN gcAuto, int32_t gcThreshold, int32_t heapLimit);
void ZRT_COLLECT(void);

/* Finalization. proc(obj) runs once: after the collection that first finds
 * the traced object obj unreachable (obj and what it reaches then survive
 * until a later collection), or at program end. obj NIL is assertion 102,
 * proc NIL 103, a system or explicit object 104, a damaged type 105; no
 * memory for the registration is trap 18. */
typedef void (*ZRT_Finalizer)(ZRT_ADDRESS obj);
void ZRT_DESTRUCTOR(ZRT_ADDRESS obj, ZRT_Finalizer proc);

/* The OS pool the heap takes its blocks from, memory straight from the OS
 * and the permanent small-record allocator. */
uint32_t ZRT_InitHeap(int32_t size, ZRT_BOOLEAN grow);  /* OS/2 result code */
ZRT_ADDRESS ZRT_malloc(uint32_t size);          /* pool chunk; NIL without pool or room */
void ZRT_free(ZRT_ADDRESS chunk, uint32_t size);
ZRT_ADDRESS ZRT_gmalloc(uint32_t size);        /* committed, outside the heap; NIL when refused */
void ZRT_gfree(ZRT_ADDRESS p);
ZRT_ADDRESS ZRT_AllocMem(uint32_t size);       /* permanent record of at most 4096 bytes, or NIL */
void ZRT_InitMem(void);                        /* forgets the current page */
void ZRT_ZeroMem(ZRT_ADDRESS p, uint32_t length);
void xosMalloc_BEGIN(void);
void xosMem_BEGIN(void);

QUB_EXTERN_C_END

#endif
