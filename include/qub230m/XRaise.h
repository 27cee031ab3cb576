/* XRaise: an assertion that says why on standard output. */
#ifndef QUB230M_XRAISE_H
#define QUB230M_XRAISE_H

#include "qub230m/frames.h"

QUB_EXTERN_C_BEGIN

/* Writes a line "*** EXCEPTION: " message " ***" after a line end, then
 * raises the assertion exception with code (its message is
 * "ASSERT(FALSE, code)"; the text given here is only printed). */
QUB_NORETURN void XRaise_RAISE(uint32_t code, const char* message, uint32_t messageN);
void XRaise_BEGIN(void);

QUB_EXTERN_C_END

#endif
