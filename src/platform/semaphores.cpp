// Mutex semaphores. PROVISIONAL: plain recursive pthread mutexes, to be
// replaced by the futex-based implementation of the thread layer.
#include "platform/semaphores.h"

#include <cerrno>
#include <cstdlib>
#include <pthread.h>

namespace os2 {

APIRET DosCreateMutexSem(const char*, HMTX* mutex, ULONG, BOOL32 owned) {
  auto* m = static_cast<pthread_mutex_t*>(std::malloc(sizeof(pthread_mutex_t)));
  if (!m) return ERROR_NOT_ENOUGH_MEMORY;
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
  if (owned) pthread_mutex_lock(m);
  *mutex = static_cast<HMTX>(reinterpret_cast<uintptr_t>(m));
  return NO_ERROR;
}

APIRET DosCloseMutexSem(HMTX mutex) {
  auto* m = reinterpret_cast<pthread_mutex_t*>(uintptr_t(mutex));
  if (!m) return ERROR_INVALID_HANDLE;
  pthread_mutex_destroy(m);
  std::free(m);
  return NO_ERROR;
}

APIRET DosRequestMutexSem(HMTX mutex, ULONG) {
  auto* m = reinterpret_cast<pthread_mutex_t*>(uintptr_t(mutex));
  if (!m) return ERROR_INVALID_HANDLE;
  return pthread_mutex_lock(m) == 0 ? NO_ERROR : ERROR_INVALID_HANDLE;
}

APIRET DosReleaseMutexSem(HMTX mutex) {
  auto* m = reinterpret_cast<pthread_mutex_t*>(uintptr_t(mutex));
  if (!m) return ERROR_INVALID_HANDLE;
  return pthread_mutex_unlock(m) == 0 ? NO_ERROR : ERROR_NOT_OWNER;
}

}  // namespace os2
