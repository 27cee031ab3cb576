/* Storage: the ISO module of explicit memory. */
#ifndef QUB230M_STORAGE_H
#define QUB230M_STORAGE_H

#include "qub230m/types.h"

QUB_EXTERN_C_BEGIN

/* StorageExceptions (one byte). */
enum { Storage_nilDeallocation = 0, Storage_pointerToUnallocatedStorage = 1,
       Storage_wrongStorageToUnallocate = 2 };

void Storage_ALLOCATE(ZRT_ADDRESS* addr, uint32_t amount);   /* NIL when there is no memory */
void Storage_DEALLOCATE(ZRT_ADDRESS* addr, uint32_t amount); /* NIL is exception 0 */
ZRT_BOOLEAN Storage_IsStorageException(void);
uint8_t Storage_StorageException(void);
void Storage_BEGIN(void);

QUB_EXTERN_C_END

#endif
