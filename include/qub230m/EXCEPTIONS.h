/* EXCEPTIONS: exception sources, raising, and the queries of a handler.
 *
 * An exception is current while the head frame of the calling coroutine's
 * chain is handling one; the queries look at nothing else. Misuse of a
 * query is exception 14 (exException) of the run-time source. */
#ifndef QUB230M_EXCEPTIONS_MODULE_H
#define QUB230M_EXCEPTIONS_MODULE_H

#include "qub230m/frames.h"

QUB_EXTERN_C_BEGIN

typedef ZRT_Source* EXCEPTIONS_ExceptionSource;
typedef uint32_t EXCEPTIONS_ExceptionNumber;

/* A new source: number 0, empty message, a lock of its own; never freed.
 * Without memory: exception 14, "Exception source is not allocated", and
 * newSource is left as it was. */
void EXCEPTIONS_AllocateSource(EXCEPTIONS_ExceptionSource* newSource);
/* Locks source (waiting while another thread's exception of it is being
 * handled), stores number and message (at most 1024 characters) and raises. */
QUB_NORETURN void EXCEPTIONS_RAISE(EXCEPTIONS_ExceptionSource source,
                                   EXCEPTIONS_ExceptionNumber number, const char* message,
                                   uint32_t messageN);
EXCEPTIONS_ExceptionNumber EXCEPTIONS_CurrentNumber(EXCEPTIONS_ExceptionSource source);
void EXCEPTIONS_GetMessage(char* text, uint32_t textN);
ZRT_BOOLEAN EXCEPTIONS_IsCurrentSource(EXCEPTIONS_ExceptionSource source);
ZRT_BOOLEAN EXCEPTIONS_IsExceptionalExecution(void);
void EXCEPTIONS_BEGIN(void);

QUB_EXTERN_C_END

#endif
