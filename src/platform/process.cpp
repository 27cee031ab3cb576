#include "platform/process.h"

#include <atomic>
#include <climits>
#include <sys/syscall.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/memory.h"
#include "platform/threads.h"

extern char** environ;

namespace os2 {

namespace {

ULONG MillisecondsSinceBoot() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<ULONG>(uint64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

ULONG SysValue(ULONG index) {
  switch (index) {
    case QSV_MAX_PATH_LENGTH: return PATH_MAX;
    case QSV_MAX_TEXT_SESSIONS: return 1;
    case QSV_PAGE_SIZE: return kPageSize;
    case QSV_VERSION_MAJOR: return 20;
    case QSV_VERSION_MINOR: return 45;
    case QSV_MS_COUNT: return MillisecondsSinceBoot();
    case QSV_TIME_LOW: return static_cast<ULONG>(time(nullptr));
    case QSV_TIME_HIGH: return static_cast<ULONG>(uint64_t(time(nullptr)) >> 32);
    case QSV_TOTPHYSMEM: {
      uint64_t bytes = uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGESIZE));
      return bytes > 0xFFFFF000u ? 0xFFFFF000u : static_cast<ULONG>(bytes);
    }
    default: return 0;
  }
}

}  // namespace

namespace {

// The thread that is ending the process, 0 while none is.
std::atomic<pid_t> exitingThread{0};

// Linux keeps 8 bits of an exit code; a code that is not 0 must not turn
// into success on the way out.
int ExitStatus(ULONG result) {
  int status = static_cast<int>(result & 0xFF);
  return result != 0 && status == 0 ? 255 : status;
}

[[noreturn]] void ExitProcess(ULONG result) {
  pid_t self = static_cast<pid_t>(syscall(SYS_gettid)), none = 0;
  if (!exitingThread.compare_exchange_strong(none, self)) {
    // Ending the process a second time from the thread already doing so
    // (a component's termination that halts) ends it at once with the new
    // code; any other thread waits for the first one to finish.
    if (none == self) _exit(ExitStatus(result));
    for (;;) pause();
  }
  std::exit(ExitStatus(result));
}

}  // namespace

void DosExit(ULONG action, ULONG result) {
  if (action == EXIT_PROCESS || CurrentThreadId() == 1) ExitProcess(result);
  ExitCurrentThread(result);
}

APIRET DosQuerySysInfo(ULONG start, ULONG last, void* buf, ULONG cb) {
  if (start == 0 || last < start || last > QSV_LAST) return ERROR_INVALID_PARAMETER;
  if (cb < (last - start + 1) * 4) return ERROR_BUFFER_OVERFLOW;
  auto* out = static_cast<ULONG*>(buf);
  for (ULONG i = start; i <= last; ++i) *out++ = SysValue(i);
  return NO_ERROR;
}

char** EnvironmentVector() { return environ; }

const char* ProcessEnvironment() {
  // Built once, in its own pages, never freed: the block must stay valid for
  // the life of the process, as the OS/2 environment segment does.
  static char* block = nullptr;
  if (block) return block;
  size_t bytes = 1;
  for (char** e = environ; e && *e; ++e) bytes += std::strlen(*e) + 1;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return "\0";
  char* w = static_cast<char*>(p);
  for (char** e = environ; e && *e; ++e) w = stpcpy(w, *e) + 1;
  *w = '\0';
  block = static_cast<char*>(p);
  return block;
}

}  // namespace os2
