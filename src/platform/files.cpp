#include "platform/files.h"

#include <cerrno>
#include <unistd.h>

namespace os2 {

APIRET DosWrite(HFILE h, const void* buf, ULONG cb, ULONG* written) {
  const char* p = static_cast<const char*>(buf);
  ULONG done = 0;
  while (done < cb) {
    ssize_t n = ::write(static_cast<int>(h), p + done, cb - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *written = done;
      return LastError();
    }
    done += static_cast<ULONG>(n);
  }
  *written = done;
  return NO_ERROR;
}

APIRET DosRead(HFILE h, void* buf, ULONG cb, ULONG* read) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(h), buf, cb);
    if (n >= 0) {
      *read = static_cast<ULONG>(n);
      return NO_ERROR;
    }
    if (errno != EINTR) {
      *read = 0;
      return LastError();
    }
  }
}

}  // namespace os2
