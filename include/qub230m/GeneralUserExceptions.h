/* GeneralUserExceptions: a ready-made exception source for programs. */
#ifndef QUB230M_GENERALUSEREXCEPTIONS_H
#define QUB230M_GENERALUSEREXCEPTIONS_H

#include "qub230m/frames.h"

QUB_EXTERN_C_BEGIN

/* The enumeration GeneralExceptions, one byte. */
typedef uint8_t GeneralUserExceptions_GeneralExceptions;
enum { GeneralUserExceptions_problem = 0, GeneralUserExceptions_disaster = 1 };

QUB_NORETURN void GeneralUserExceptions_RaiseGeneralException(
    GeneralUserExceptions_GeneralExceptions exception, const char* text, uint32_t textN);
ZRT_BOOLEAN GeneralUserExceptions_IsGeneralException(void);
/* The current exception of the module's source; otherwise the module
 * raises disaster itself. */
GeneralUserExceptions_GeneralExceptions GeneralUserExceptions_GeneralException(void);
void GeneralUserExceptions_BEGIN(void);

QUB_EXTERN_C_END

#endif
