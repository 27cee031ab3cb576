/* XPrs: one variable for compiled code; the library never touches it. */
#ifndef QUB230M_XPRS_H
#define QUB230M_XPRS_H

#include "qub230m/types.h"

QUB_EXTERN_C_BEGIN

extern ZRT_ADDRESS XPrs_current;
void XPrs_BEGIN(void);

QUB_EXTERN_C_END

#endif
