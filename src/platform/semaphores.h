// Semaphores: mutex semaphores (re-entrant for their owner) and event
// semaphores, with OS/2 behaviour. Handles are 32-bit words.
#pragma once
#include "platform/os2.h"

namespace os2 {

using HMTX = uint32_t;
using HEV = uint32_t;

enum : ULONG { SEM_INDEFINITE_WAIT = 0xFFFFFFFFu, SEM_IMMEDIATE_RETURN = 0, DC_SEM_SHARED = 1 };

// Mutex semaphores. Results: 0, 6 (bad handle), 8, 105 (owner died),
// 288 (release by a thread that does not own it), 640 (timeout).
APIRET DosCreateMutexSem(const char* name, HMTX* mutex, ULONG attributes, BOOL32 owned);
APIRET DosCloseMutexSem(HMTX mutex);
APIRET DosRequestMutexSem(HMTX mutex, ULONG timeoutMs);
APIRET DosReleaseMutexSem(HMTX mutex);

}  // namespace os2
