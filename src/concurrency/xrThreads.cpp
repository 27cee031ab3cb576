// Kernel thread registry and kernel mutexes. PROVISIONAL: a single main
// thread whose current coroutine is a plain variable; the registry with the
// thread word, the ring and collection support replaces it.
#include "platform/semaphores.h"
#include "qub230m/concurrency.h"

namespace {

ZRT_Coroutine* current;

[[noreturn]] void Internal() { ZRT_TRAP_F(ZRT_TRAP_INTERNAL); }

}  // namespace

extern "C" {

ZRT_Coroutine* ZRT_GetCurrent(void) { return current; }
void ZRT_SetCurrent(ZRT_Coroutine* coroutine) { current = coroutine; }

void ZRT_NewMutex(uint32_t* mutex) {
  if (os2::DosCreateMutexSem(nullptr, mutex, os2::DC_SEM_SHARED, 0) != 0) Internal();
}
void ZRT_DelMutex(uint32_t* mutex) {
  if (os2::DosCloseMutexSem(*mutex) != 0) Internal();
}
void ZRT_LockMutex(uint32_t mutex) {
  if (os2::DosRequestMutexSem(mutex, os2::SEM_INDEFINITE_WAIT) != 0) Internal();
}
void ZRT_FreeMutex(uint32_t mutex) {
  if (os2::DosReleaseMutexSem(mutex) != 0) Internal();
}

}  // extern "C"
