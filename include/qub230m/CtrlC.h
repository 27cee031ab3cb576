/* CtrlC: the break handler, and whether the current exception is a break. */
#ifndef QUB230M_CTRLC_H
#define QUB230M_CTRLC_H

#include "qub230m/frames.h"

QUB_EXTERN_C_BEGIN

/* Same as ZRT_SetBreakHandler. */
ZRT_BreakHandler CtrlC_SetBreakHandler(ZRT_BreakHandler handler);
/* TRUE when the current exception is trap 21 ("USER BREAK"). */
ZRT_BOOLEAN CtrlC_IsCtrlCException(void);
void CtrlC_BEGIN(void);

QUB_EXTERN_C_END

#endif
