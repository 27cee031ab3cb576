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

/* Termination --------------------------------------------------------- */

QUB_NORETURN void ZRT_EXIT(void);
QUB_NORETURN void ZRT_HALT(int32_t code);
QUB_NORETURN void ZRT_ABORT(void);
QUB_NORETURN void ZRT_doexit(int32_t code);

QUB_EXTERN_C_END

#endif
