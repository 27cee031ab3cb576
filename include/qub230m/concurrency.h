/* Coroutine and thread records, and the kernel's thread and coroutine
 * operations. */
#ifndef QUB230M_CONCURRENCY_H
#define QUB230M_CONCURRENCY_H

#include "qub230m/frames.h"

QUB_EXTERN_C_BEGIN

#define ZRT_COROUTINE_MAGIC 0x67CAu
#define ZRT_COROUTINE_SIZE 4442u

/* Coroutine record: the kernel's state of one flow of control. A coroutine
 * made by NEWCOROUTINE occupies the first ZRT_COROUTINE_SIZE bytes of the
 * workspace the program supplies; the rest of the workspace is its stack.
 * Invariant: stackTop == NIL exactly while the coroutine runs. */
typedef struct QUB_PACKED ZRT_Coroutine {
  uint16_t protection;
  int16_t attachedSource;        /* -1 for none */
  uint32_t stackBottom;          /* highest address of its stack */
  uint32_t stackTop;             /* saved stack pointer while suspended */
  struct ZRT_Coroutine* next;    /* global coroutine ring */
  struct ZRT_Coroutine* prev;
  ZRT_PROC body;
  uint32_t magic;                /* ZRT_COROUTINE_MAGIC */
  ZRT_JmpBuf jmpbuf;             /* context of its last transfer */
  ZRT_Frame* frameHead;          /* its exception-frame chain */
  ZRT_HistoryEntry history[256];
  uint16_t historyCount;         /* counts on past 256 */
  char lastReport[1024];         /* text of its last unhandled exception */
  uint8_t registerArea[256];     /* registers for the collector */
  uint32_t registerLength;       /* valid bytes of registerArea */
  uint32_t stackLimit;           /* lowest address of a workspace's stack; 0 for a
                                    thread's own stack (not part of the published
                                    record: the library's use of its last word) */
} ZRT_Coroutine;
QUB_STATIC_ASSERT(sizeof(ZRT_Coroutine) == ZRT_COROUTINE_SIZE, "coroutine record size");
QUB_STATIC_ASSERT(offsetof(ZRT_Coroutine, stackBottom) == 4, "stack bottom at 4");
QUB_STATIC_ASSERT(offsetof(ZRT_Coroutine, magic) == 24, "magic at 24");
QUB_STATIC_ASSERT(offsetof(ZRT_Coroutine, jmpbuf) == 28, "jump buffer at 28");
QUB_STATIC_ASSERT(offsetof(ZRT_Coroutine, frameHead) == 76, "frame head at 76");
QUB_STATIC_ASSERT(offsetof(ZRT_Coroutine, historyCount) == 3152, "history count at 3152");
QUB_STATIC_ASSERT(offsetof(ZRT_Coroutine, lastReport) == 3154, "last report at 3154");
QUB_STATIC_ASSERT(offsetof(ZRT_Coroutine, registerArea) == 4178, "register area at 4178");
QUB_STATIC_ASSERT(offsetof(ZRT_Coroutine, registerLength) == 4434, "register length at 4434");

/* Thread flags. */
enum { ZRT_THREAD_STATIC = 1u << 0, ZRT_THREAD_NOT_GC_AWARE = 1u << 1 };

/* Thread record; also the process descriptor of Processes. */
typedef struct QUB_PACKED ZRT_Thread {
  struct ZRT_Thread* prev;       /* thread ring */
  struct ZRT_Thread* next;
  ZRT_ADDRESS param;             /* Processes.MyParam */
  ZRT_ADDRESS switchInfo;        /* value handed over by Processes.Switch */
  ZRT_Coroutine* current;        /* coroutine running on the thread */
  ZRT_Coroutine* coroutine;      /* the thread's own coroutine */
  uint32_t tid;
  int32_t urgency;
  uint32_t flags;                /* ZRT_THREAD_... */
  ZRT_PROC body;
  uint32_t event;                /* activation event */
  uint32_t events[32];           /* entry 0 is the activation event */
  uint32_t eventCount;           /* 1..32 */
  uint32_t myId;                 /* always 0 */
} ZRT_Thread;
QUB_STATIC_ASSERT(sizeof(ZRT_Thread) == 180, "thread record is 180 bytes");
QUB_STATIC_ASSERT(offsetof(ZRT_Thread, current) == 16, "current at 16");
QUB_STATIC_ASSERT(offsetof(ZRT_Thread, events) == 44, "events at 44");

/* Counting semaphore (the ISO Semaphores module builds on it); allocated by
 * ZRT_CreateSemaphore. Invariants: 0 <= count <= maximum; count and the
 * event change only under mutex; the event is posted whenever count > 0. */
typedef struct QUB_PACKED ZRT_Semaphore {
  uint32_t event;                /* event semaphore waiters sleep on */
  uint32_t mutex;                /* guards count */
  int32_t count;
  int32_t maximum;
} ZRT_Semaphore;
QUB_STATIC_ASSERT(sizeof(ZRT_Semaphore) == 16, "counting semaphore is 16 bytes");

/* A thread's start procedure: one 32-bit parameter. */
typedef void (*ZRT_ThreadProc)(ZRT_ADDRESS param);

/* OS layer: threads, mutexes, events and counting semaphores. Results are
 * OS/2 error codes (0 for success); nothing here raises. */
uint32_t ZRT_INIT_THREADS(void);
uint32_t ZRT_GetThreadWord(uint32_t* value);
uint32_t ZRT_SetThreadWord(uint32_t value);
/* A suspended thread that will run proc(param); ZRT_ResumeThread starts it. */
uint32_t ZRT_CreateThread(uint32_t* tid, ZRT_ThreadProc proc, uint32_t stackSize,
                          ZRT_ADDRESS param, int32_t urgency);
uint32_t ZRT_SuspendThread(uint32_t tid);
uint32_t ZRT_ResumeThread(uint32_t tid);
uint32_t ZRT_DeleteThread(uint32_t* tid);
QUB_NORETURN void ZRT_ExitThread(void);
uint32_t ZRT_CurrentThread(void);          /* the caller's thread id */
uint32_t ZRT_MyThreadHandle(uint32_t* handle);
uint32_t ZRT_GetMyThreadId(uint32_t* id);  /* id := 0 */
uint32_t ZRT_CreateMutex(uint32_t* mutex);
uint32_t ZRT_DeleteMutex(uint32_t* mutex);
uint32_t ZRT_EnterMutex(uint32_t mutex);
uint32_t ZRT_ExitMutex(uint32_t mutex);
/* 87 when initial < 0, maximum <= 0 or maximum < initial. */
uint32_t ZRT_CreateSemaphore(ZRT_Semaphore** sem, int32_t initial, int32_t maximum);
uint32_t ZRT_DeleteSemaphore(ZRT_Semaphore* sem);
uint32_t ZRT_AcquireSemaphore(ZRT_Semaphore* sem, ZRT_BOOLEAN tryOnly, ZRT_BOOLEAN* taken);
uint32_t ZRT_ReleaseSemaphore(ZRT_Semaphore* sem);
uint32_t ZRT_SemaphoreToEvent(uint32_t handle);
/* Waits until any of events[0 .. n) is posted. */
uint32_t ZRT_WaitEvents(const uint32_t* events, uint32_t n);
/* Stack pointer and general registers of a suspended thread (or of the
 * caller) for the collector: *stackTop, registers[0 .. *length). */
uint32_t ZRT_SyncThreadState(uint32_t tid, uint32_t* stackTop, ZRT_ADDRESS registers,
                             uint32_t size, uint32_t* length);

/* Thread registry and kernel mutexes (failures are trap 19). */
uint32_t ZRT_InitThreads(void);
ZRT_Coroutine* ZRT_GetCurrent(void);
void ZRT_SetCurrent(ZRT_Coroutine* coroutine);
void ZRT_RegisterThread(ZRT_Thread* thread);
void ZRT_UnregisterThread(ZRT_Thread* thread);
void ZRT_StartIterateThreads(void);
void ZRT_StopIterateThreads(void);
void ZRT_NewMutex(uint32_t* mutex);
void ZRT_DelMutex(uint32_t* mutex);
void ZRT_LockMutex(uint32_t mutex);
void ZRT_FreeMutex(uint32_t mutex);
/* The collector's stop and restart of every other GC-aware thread. */
void ZRT_PrepareToGC(void);
void ZRT_FreeAfterGC(void);

/* Coroutine registry. */
void ZRT_ini_coroutines(uint32_t stackBottom);
void ZRT_InitCoroutine(ZRT_Coroutine* coroutine, uint32_t stackBottom);
void ZRT_RegisterCoroutine(ZRT_Coroutine* coroutine);
void ZRT_UnregisterCoroutine(ZRT_Coroutine* coroutine);
void ZRT_LockCoroutines(void);
void ZRT_UnlockCoroutines(void);
void ZRT_CopyJmpBuf(ZRT_Coroutine* coroutine);

void ZRT_reg_stackbotm(uint32_t address);

/* Coroutines for compiled code. A coroutine is made in a workspace of at
 * least ZRT_COROUTINE_SIZE bytes (its record, then its stack) and must only
 * be transferred to on the thread that made it. */
void ZRT_NEWPROCESS(ZRT_PROC body, ZRT_ADDRESS workspace, uint32_t size, uint16_t protection,
                    ZRT_Coroutine** coroutine);
void ZRT_TRANSFER(ZRT_Coroutine** from, ZRT_Coroutine* to);
void ZRT_IOTRANSFER(ZRT_Coroutine** from, ZRT_Coroutine* to);
void ZRT_PROTECT(uint16_t* old, uint16_t protection);

/* Module body of the OS layer. */
void xosThreads_BEGIN(void);

QUB_EXTERN_C_END

#endif
