/* Exception frames, jump buffers, exception sources and traps. */
#ifndef QUB230M_FRAMES_H
#define QUB230M_FRAMES_H

#include "qub230m/types.h"

QUB_EXTERN_C_BEGIN

/* Context saved by ZRT_setjmp and restored by ZRT_longjmp: 12 words. The
 * register area of a suspended coroutine is a copy of this buffer, so every
 * word that can hold a heap reference must be here. On Linux ZRT_setjmp
 * leaves ecx, edx (free across a call) and the selector words (never
 * changed in a process) as they were, and xcptChain is 0. */
typedef struct QUB_PACKED ZRT_JmpBuf {
  uint32_t ebx, ecx, edx, esi, edi, ebp; /* general registers but EAX, ESP */
  uint32_t eip;     /* return address of the ZRT_setjmp call */
  uint32_t esp;     /* stack pointer once the caller removed the argument */
  uint16_t cs, ds;  /* segment selectors, two to a word */
  uint16_t es, fs;
  uint16_t gs, ss;
  uint32_t xcptChain; /* head of the thread's exception-handler chain */
} ZRT_JmpBuf;
QUB_STATIC_ASSERT(sizeof(ZRT_JmpBuf) == 48, "jump buffer is 12 words");
QUB_STATIC_ASSERT(offsetof(ZRT_JmpBuf, eip) == 24, "return address at word 6");
QUB_STATIC_ASSERT(offsetof(ZRT_JmpBuf, esp) == 28, "stack pointer at word 7");
QUB_STATIC_ASSERT(offsetof(ZRT_JmpBuf, xcptChain) == 44, "chain head at word 11");

/* Exception source (EXCEPTIONS.ExceptionSource is its address). */
typedef struct QUB_PACKED ZRT_Source {
  uint32_t number;      /* number of the exception last raised through it */
  char message[1024];   /* ends at the first NUL or fills all 1024 characters */
  uint32_t lock;        /* mutex held from the raise until it is handled */
} ZRT_Source;
QUB_STATIC_ASSERT(sizeof(ZRT_Source) == 1032, "exception source is 1032 bytes");
QUB_STATIC_ASSERT(offsetof(ZRT_Source, lock) == 1028, "lock after the message");

/* Frame states. */
enum {
  ZRT_FRAME_ARMED = 0,    /* body runs; takes the next exception */
  ZRT_FRAME_HANDLING = 1, /* an exception was delivered; handler runs */
  ZRT_FRAME_OFF = 2,      /* body ended normally */
  ZRT_FRAME_ON = 3        /* handler passes the exception on at removal */
};

/* Exception frame: lives in the protecting procedure's stack frame. */
typedef struct QUB_PACKED ZRT_Frame {
  int16_t state;
  ZRT_Source* source;     /* NIL until an exception is delivered */
  struct ZRT_Frame* next; /* enclosing frame */
  ZRT_JmpBuf jmpbuf;
} ZRT_Frame;
QUB_STATIC_ASSERT(sizeof(ZRT_Frame) == 58, "exception frame is 58 bytes");
QUB_STATIC_ASSERT(offsetof(ZRT_Frame, source) == 2, "source at 2");
QUB_STATIC_ASSERT(offsetof(ZRT_Frame, next) == 6, "next at 6");
QUB_STATIC_ASSERT(offsetof(ZRT_Frame, jmpbuf) == 10, "jump buffer at 10");

/* One call-history entry: where a call was made, by code range. */
typedef struct QUB_PACKED ZRT_HistoryEntry {
  uint32_t offset; /* call instruction's address minus its range's start */
  uint32_t object; /* object number of the range, always 1 */
  uint32_t module; /* module handle of the range */
} ZRT_HistoryEntry;
QUB_STATIC_ASSERT(sizeof(ZRT_HistoryEntry) == 12, "history entry is 12 bytes");

/* Trap numbers 0..14 are M2EXCEPTION.M2Exceptions; 15..22 the run-time's. */
enum {
  ZRT_indexException = 0, ZRT_rangeException = 1, ZRT_caseSelectException = 2,
  ZRT_invalidLocation = 3, ZRT_functionException = 4, ZRT_wholeValueException = 5,
  ZRT_wholeDivException = 6, ZRT_realValueException = 7, ZRT_realDivException = 8,
  ZRT_complexValueException = 9, ZRT_complexDivException = 10, ZRT_protException = 11,
  ZRT_sysException = 12, ZRT_coException = 13, ZRT_exException = 14,
  ZRT_TRAP_ASSERT_INTERNAL = 15, ZRT_TRAP_ASSERT = 16, ZRT_TRAP_TYPEGUARD = 17,
  ZRT_TRAP_HEAP = 18, ZRT_TRAP_INTERNAL = 19, ZRT_TRAP_CAST = 20,
  ZRT_TRAP_USERBREAK = 21, ZRT_TRAP_UNLOADED = 22
};

/* Jump routines. ZRT_setjmp returns 0 when called; when the buffer is
 * resumed by ZRT_longjmp it returns the value given there, 1 for 0. */
QUB_RETURNS_TWICE int32_t ZRT_setjmp(ZRT_JmpBuf* buffer);
QUB_NORETURN void ZRT_longjmp(ZRT_JmpBuf* buffer, int32_t value);

/* The protocol of protected statements (compiled code and the library):
 *   ZRT_XInitHandler(&frame);
 *   r = ZRT_setjmp(&frame.jmpbuf);
 *   if (r < 2) { body; ZRT_XOFF(); }   0: first pass, 1: after ZRT_XRETRY
 *   else { handler; maybe ZRT_XRETRY() or ZRT_XON(); }   2: an exception
 *   ZRT_XREMOVE();                     on every way out of the construct
 * The frame lives in the protecting procedure's own stack frame and is the
 * head of the current coroutine's chain until removed. */
void ZRT_XInitHandler(ZRT_Frame* frame);
void ZRT_XOFF(void);                /* the body ended normally */
void ZRT_XON(void);                 /* the handler passes the exception on */
QUB_NORETURN void ZRT_XRETRY(void); /* runs the body again under the frame */
void ZRT_XREMOVE(void);             /* ends or passes on the exception */

/* Raises source, whose number and message are set and whose lock the
 * caller holds. */
QUB_NORETURN void ZRT_doRaise(ZRT_Source* source);

/* Trap entries (never return). */
QUB_NORETURN void ZRT_TRAP_F(uint32_t n);    /* raised by library code */
QUB_NORETURN void ZRT_TRAP_G(uint32_t n);    /* raised by generated code */
QUB_NORETURN void ZRT_ASSERT_F(uint32_t code);
/* ZRT_TRAP_G with 0, 1, 3, 5, 6; the return address is the trap location. */
QUB_NORETURN void ZRT_TRAP_INDEX(void);
QUB_NORETURN void ZRT_TRAP_RANGE(void);
QUB_NORETURN void ZRT_TRAP_NIL(void);
QUB_NORETURN void ZRT_TRAP_OVERFL(void);
QUB_NORETURN void ZRT_TRAP_DIV(void);
/* Trap 21 on the given stack, as if ZRT_TRAP_G(21) had been called from
 * faultAddress. */
QUB_NORETURN void ZRT_TRAP_BREAK(ZRT_ADDRESS faultAddress, ZRT_ADDRESS stackPointer);
/* Where the fault handler resumes a faulting thread: entered, not called,
 * with the trap number in EAX and the faulting address in EDX. Resets the
 * FPU and raises the trap as if ZRT_TRAP_G had been called from there. */
void ZRT_TrapFJump(void);

/* The kernel's two exception sources (traps; assertions). */
extern ZRT_Source* ZRT_rtsSource;
extern ZRT_Source* ZRT_assertSrc;

void ZRT_init_exceptions(void);

/* Consulted on Ctrl-C and Ctrl-Break: TRUE lets the interrupted code go on,
 * FALSE (or no handler) raises trap 21. Returns the previous handler. */
typedef ZRT_BOOLEAN (*ZRT_BreakHandler)(void);
ZRT_BreakHandler ZRT_SetBreakHandler(ZRT_BreakHandler handler);

/* Call history. The raise path hands every trap, assertion and raise to
 * ZRT_stkScan (when set) with the address of the raiser's return address,
 * the coroutine's stack bottom and whether the topmost address is the trap
 * location itself; an unhandled exception calls ZRT_hisShow (when set). */
typedef void (*ZRT_StackScanProc)(ZRT_ADDRESS returnSlot, uint32_t stackBottom,
                                  ZRT_BOOLEAN isTrap);
extern ZRT_StackScanProc ZRT_stkScan;
extern ZRT_PROC ZRT_hisShow;
void ZRT_scanStackHistory(ZRT_ADDRESS returnSlot, uint32_t stackBottom, ZRT_BOOLEAN isTrap);
void ZRT_show_history(void);
void ZRT_HISTORY_REG(uint32_t hmod, ZRT_ADDRESS codeAddress);
void ZRT_EXIT_HISTORY(uint32_t hmod);  /* 0: every module */

QUB_EXTERN_C_END

#endif
