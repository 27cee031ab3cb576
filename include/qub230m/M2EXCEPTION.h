/* M2EXCEPTION: the language's own exceptions, traps 0 to 14. */
#ifndef QUB230M_M2EXCEPTION_H
#define QUB230M_M2EXCEPTION_H

#include "qub230m/frames.h"

QUB_EXTERN_C_BEGIN

/* The enumeration M2Exceptions, one byte; its values are the trap numbers
 * ZRT_indexException .. ZRT_exException. */
typedef uint8_t M2EXCEPTION_M2Exceptions;

/* The current exception's number; exception 14 when none is current, when
 * it is not of the run-time source, or when its number is 15 or more. */
M2EXCEPTION_M2Exceptions M2EXCEPTION_M2Exception(void);
ZRT_BOOLEAN M2EXCEPTION_IsM2Exception(void);
void M2EXCEPTION_BEGIN(void);

QUB_EXTERN_C_END

#endif
