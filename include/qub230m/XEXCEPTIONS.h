/* XEXCEPTIONS: questions about assertion and run-time exceptions. */
#ifndef QUB230M_XEXCEPTIONS_H
#define QUB230M_XEXCEPTIONS_H

#include "qub230m/frames.h"

QUB_EXTERN_C_BEGIN

/* The enumeration RTSExceptions, one byte: the run-time's traps 15..22 and
 * above, by kind. */
typedef uint8_t XEXCEPTIONS_RTSExceptions;
enum {
  XEXCEPTIONS_typeGuardCheck = 0,    /* trap 17 */
  XEXCEPTIONS_outOfHeapSpace = 1,    /* trap 18 */
  XEXCEPTIONS_invalidTypeCast = 2,   /* trap 20 */
  XEXCEPTIONS_userBreak = 3,         /* trap 21 */
  XEXCEPTIONS_unloadedDLLCall = 4,   /* trap 22 */
  XEXCEPTIONS_otherRTSException = 5  /* traps 15, 16, 19 and above 22 */
};

ZRT_BOOLEAN XEXCEPTIONS_IsAssertException(void);
/* The code of the failed assertion being handled; exception 14 otherwise. */
uint32_t XEXCEPTIONS_AssertCode(void);
ZRT_BOOLEAN XEXCEPTIONS_IsRTSException(void);
/* The kind of the run-time trap being handled; exception 14 otherwise. */
XEXCEPTIONS_RTSExceptions XEXCEPTIONS_RTSException(void);
void XEXCEPTIONS_BEGIN(void);

QUB_EXTERN_C_END

#endif
