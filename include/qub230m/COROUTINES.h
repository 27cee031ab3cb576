/* COROUTINES (ISO): coroutines, interrupt sources and protection. A
 * COROUTINE is the address of its coroutine record (ZRT_Coroutine); a
 * source is a byte, 0..255; a PROTECTION is 16 bits (1: uninterruptible). */
#ifndef QUB230M_COROUTINES_H
#define QUB230M_COROUTINES_H

#include "qub230m/concurrency.h"

QUB_EXTERN_C_BEGIN

void COROUTINES_NEWCOROUTINE(ZRT_PROC procBody, ZRT_ADDRESS workspace, uint32_t size,
                             ZRT_Coroutine** cr, uint16_t initProtection);
void COROUTINES_TRANSFER(ZRT_Coroutine** from, ZRT_Coroutine* to);
void COROUTINES_IOTRANSFER(ZRT_Coroutine** from, ZRT_Coroutine* to);
void COROUTINES_ATTACH(uint8_t source);
void COROUTINES_DETACH(uint8_t source);  /* trap 13 unless attached to the caller */
ZRT_BOOLEAN COROUTINES_IsATTACHED(uint8_t source);
ZRT_Coroutine* COROUTINES_HANDLER(uint8_t source);
ZRT_Coroutine* COROUTINES_CURRENT(void);
void COROUTINES_LISTEN(uint16_t p);
uint16_t COROUTINES_PROT(void);
void COROUTINES_BEGIN(void);

QUB_EXTERN_C_END

#endif
