/* Start-up, module registry, termination and console output. */
#ifndef QUB230M_KERNEL_H
#define QUB230M_KERNEL_H

#include "qub230m/memory.h"

QUB_EXTERN_C_BEGIN

typedef void (*ZRT_MainProc)(int32_t argc, ZRT_ADDRESS argv);

/* Process entry ------------------------------------------------------- */

/* Linux-port addition: the whole entry of an executable in one call. It
 * remembers main, builds the command line from argc/argv so that the
 * kernel's splitting gives back the same arguments, and enters ZRT_xStart
 * with the executable's module handle. Returns only if start-up fails,
 * with the OS/2 error code. */
uint32_t ZRT_StartPosix(ZRT_MainProc main, int argc, char** argv);

void ZRT_EstablishMain(ZRT_MainProc main);
uint32_t ZRT_xStart(uint32_t hmod, uint32_t reserved, ZRT_ADDRESS environment,
                    const char* cmdline);

/* Console output (unbuffered, to standard output; results are OS/2 codes) */

uint32_t ZRT_StdOut(const void* text, uint32_t length);
uint32_t ZRT_StdOutS(const char* s, uint32_t width);
uint32_t ZRT_StdOutD(uint32_t value, uint32_t width);
uint32_t ZRT_StdOutH(uint32_t value, uint32_t width);
uint32_t ZRT_StdOutN(void);
void ZRT_DecToStr(char* buf, uint32_t* pos, uint32_t value);
void ZRT_HexToStr(char* buf, uint32_t* pos, uint32_t value);
void xosFmtIO_BEGIN(void);
void xosFmtNL_BEGIN(void);

/* Console input and output (handles 0 and 1; results are OS/2 codes) */

uint32_t ZRT_InitTTY(void);                                      /* discards type-ahead */
uint32_t ZRT_ttyReadLE(void* buf, uint32_t size, uint32_t* n);   /* line-edited read */
uint32_t ZRT_ttyReadNE(void* buf, uint32_t size, uint32_t* n);   /* keys, no echo; size >= 2 */
uint32_t ZRT_ttyWrite(const void* buf, uint32_t length);
void xosTTY_BEGIN(void);

/* Interrupt-handler hooks for coroutine transfer: no effect here. */
void ZRT_DisableIpts(void);
void ZRT_EnableIpts(void);
void ZRT_SaveIptHandler(uint32_t source);
void ZRT_RestoreIptHandler(uint32_t source);
ZRT_BOOLEAN ZRT_SetIptHandler(uint32_t source);                  /* TRUE */
void xosIpts_BEGIN(void);

/* Termination --------------------------------------------------------- */

QUB_NORETURN void ZRT_EXIT(void);
QUB_NORETURN void ZRT_HALT(int32_t code);
QUB_NORETURN void ZRT_ABORT(void);
QUB_NORETURN void ZRT_doexit(int32_t code);

/* Kernel initialisation and module bodies ----------------------------- */

void ZRT_BEGIN(int32_t* argc, ZRT_ADDRESS argv, ZRT_BOOLEAN gcAuto, int32_t gcThreshold,
               int32_t heapLimit);
void ZRT_BEGINDLL(ZRT_BOOLEAN gcAuto, int32_t gcThreshold, int32_t heapLimit);
void ZRT_INIT_RTS(void);
extern ZRT_BOOLEAN ZRT_fs_init;  /* set by the file services on first use */

/* Exit procedures and finalizer chains -------------------------------- */

uint32_t ZRT_atexit(ZRT_PROC proc);                  /* at most 8; a ninth is trap 13 */
ZRT_PROC ZRT_FINALEXE(ZRT_PROC proc);                 /* the executable's chain */
ZRT_PROC ZRT_FINALDLL(ZRT_ADDRESS* chain, ZRT_PROC proc);
void ZRT_EXITDLL(ZRT_ADDRESS* chain);                 /* runs and empties a chain */
void ZRT_show_profile(void);
ZRT_BOOLEAN TERMINATION_IsTerminating(void);
ZRT_BOOLEAN TERMINATION_HasHalted(void);
void TERMINATION_BEGIN(void);

/* Floating-point unit: standard state once; reset after an FPU trap. */
void ZRT_InitFPP(void);
void ZRT_ClearFPP(void);

/* Module registration ------------------------------------------------ */

extern ZRT_ModuleDesc* ZRT_MODULES;  /* global module list, most recent first */
void ZRT_MODULEXE(ZRT_ModuleDesc* md);
void ZRT_MODULEDLL(ZRT_ModuleDesc** list, ZRT_ModuleDesc* md, uint32_t hmod);
ZRT_BOOLEAN ZRT_DISABLE_COMPONENT(ZRT_ModuleDesc* list);

/* Bodies of the kernel's own modules. */
void xrnStart_BEGIN(void);
void xmRTS_BEGIN(void);
void xrnZRT_BEGIN(void);
void xosExit_BEGIN(void);

QUB_EXTERN_C_END

/* Per-component glue: every component (the library itself too) links its own
 * hidden copy from libqub230m_component.a. Its ELF constructor calls
 * ComponentInitTerm(hmod, 0), its ELF destructor ComponentInitTerm(hmod, 1);
 * module bodies register through ComponentModule and ComponentFinal. */
#define QUB_GLUE __attribute__((visibility("hidden")))
#ifdef __cplusplus
extern "C" {
#endif
QUB_GLUE uint32_t ComponentInitTerm(uint32_t hmod, uint32_t flag);
QUB_GLUE void ComponentModule(ZRT_ModuleDesc* md);
QUB_GLUE void ComponentFinal(ZRT_PROC proc);
#ifdef __cplusplus
}
#endif

#endif
