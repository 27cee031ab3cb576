#include "platform/files.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace os2 {

namespace {

// Linux gives EBADF both for a handle that is not open and for one opened
// without the access asked for; OS/2 tells them apart (6 and 5).
APIRET HandleError(HFILE h) {
  if (errno == EBADF && fcntl(static_cast<int>(h), F_GETFD) != -1) return ERROR_ACCESS_DENIED;
  return LastError();
}

// A write of nothing makes no system call (that would send an empty record
// on a packet socket), but checks the handle as a write of something does.
APIRET CheckWritable(HFILE h) {
  int flags = fcntl(static_cast<int>(h), F_GETFL);
  if (flags == -1) return LastError();
  return (flags & O_ACCMODE) == O_RDONLY ? ERROR_ACCESS_DENIED : NO_ERROR;
}

}  // namespace

APIRET DosWrite(HFILE h, const void* buf, ULONG cb, ULONG* written) {
  const char* p = static_cast<const char*>(buf);
  ULONG done = 0;
  *written = 0;
  if (cb == 0) return CheckWritable(h);
  while (done < cb) {
    ssize_t n = ::write(static_cast<int>(h), p + done, cb - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *written = done;
      return HandleError(h);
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
      return HandleError(h);
    }
  }
}

}  // namespace os2
