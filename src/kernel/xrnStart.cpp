// xrnStart: the executable's entry path.
//
// ZRT_xStart installs the fault handling of the calling thread, splits the
// command line into an argument vector kept in the argument arena (memory
// that is never freed), replaces element 0 by the executable's full path and
// calls the program's main procedure; when main returns, ZRT_EXIT ends the
// process. The splitting runs twice over the same text with the same rules:
// once to count, once to fill.
#include "exceptions/handler.h"
#include "kernel/body.h"
#include "kernel/startup.h"

#include "platform/faults.h"
#include "platform/memory.h"
#include "platform/modules.h"
#include "platform/process.h"

namespace kernel {

StartupState startup;

namespace {

struct Arena {
  uintptr_t base;
  uint32_t capacity;
  uint32_t used;
} arena;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Scans one token starting at *p into out (when not NIL); returns its
// length. Stops at NUL (not consumed) or after an unquoted blank (consumed).
uint32_t ScanToken(const char** p, char* out) {
  const char* s = *p;
  uint32_t n = 0;
  bool quoted = false;
  while (*s != 0) {
    char c = *s++;
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (c == '\\' && *s == '"') c = *s++;
    else if (IsBlank(c) && !quoted) break;
    if (out) out[n] = c;
    ++n;
  }
  *p = s;
  return n;
}

const char* ArgumentTextPosition(const char* cmdline) {
  const char* s = cmdline;
  while (IsBlank(*s)) ++s;
  while (*s != 0 && *s != ' ') ++s;
  return *s == ' ' ? s : nullptr;
}

// One pass over the command line; with argv NIL it only counts.
int32_t SplitPass(const char* cmdline, char** argv) {
  const char* p = cmdline;
  int32_t argc = 0;
  auto take = [&](const char* start, uint32_t length) {
    if (argv) {
      char* s = static_cast<char*>(ArenaTake(length + 1));
      const char* q = start;
      ScanToken(&q, s);
      s[length] = 0;
      argv[argc] = s;
    }
    ++argc;
  };
  const char* start = p;
  uint32_t length = ScanToken(&p, nullptr);
  if (length != 0) take(start, length);
  ++p;  // steps over the NUL between program name and argument text
  for (;;) {
    while (IsBlank(*p)) ++p;
    if (*p == 0) break;
    start = p;
    length = ScanToken(&p, nullptr);
    if (length != 0) take(start, length);
  }
  return argc;
}

}  // namespace

void* ArenaTake(uint32_t n) {
  if (arena.used + n > arena.capacity || arena.used + n < arena.used) {
    uint32_t size = (n + os2::kPageSize - 1) & ~(os2::kPageSize - 1);
    os2::PVOID p;
    if (size < n || os2::DosAllocMem(&p, size, os2::PAG_READ | os2::PAG_WRITE | os2::PAG_COMMIT) != 0)
      ZRT_HALT(9);
    arena = Arena{reinterpret_cast<uintptr_t>(p), size, 0};
  }
  void* result = reinterpret_cast<void*>(arena.base + arena.used);
  arena.used += n;
  return result;
}

void SplitCommandLine(const char* cmdline, int32_t* argc, char*** argv) {
  *argc = 0;
  *argv = nullptr;
  startup.argTextPos = nullptr;
  if (cmdline == nullptr) return;
  startup.argTextPos = ArgumentTextPosition(cmdline);
  int32_t n = SplitPass(cmdline, nullptr);
  if (n == 0) return;
  arena.used = (arena.used + 3) & ~3u;  // the vector is an array of addresses
  *argv = static_cast<char**>(ArenaTake(4 * static_cast<uint32_t>(n)));
  *argc = SplitPass(cmdline, *argv);
}

}  // namespace kernel

namespace {

// Element 0 becomes the executable's full path when the OS can tell it.
void SetProgramPath(uint32_t hmod, char** argv) {
  os2::ULONG maxPath;
  if (os2::DosQuerySysInfo(os2::QSV_MAX_PATH_LENGTH, os2::QSV_MAX_PATH_LENGTH, &maxPath, 4) != 0)
    return;
  char* buffer = static_cast<char*>(kernel::ArenaTake(maxPath));
  if (os2::DosQueryModuleName(hmod, maxPath, buffer) == 0) argv[0] = buffer;
}

}  // namespace

extern "C" {

void ZRT_EstablishMain(ZRT_MainProc main) { kernel::startup.mainProc = main; }

uint32_t ZRT_xStart(uint32_t hmod, uint32_t, ZRT_ADDRESS, const char* cmdline) {
  ZRT_stkScan = nullptr;
  ZRT_hisShow = nullptr;
  kernel::startup.breakHandler = nullptr;
  if (uint32_t rc = exc::InstallThreadHandler()) return rc;
  os2::DosSetSignalExceptionFocus(1, nullptr);  // Ctrl-C and Ctrl-Break reach the handler
  kernel::arena = kernel::Arena{0, 0, 0};
  int32_t argc;
  char** argv;
  kernel::SplitCommandLine(cmdline, &argc, &argv);
  if (argv != nullptr) SetProgramPath(hmod, argv);
  // Everything the main procedure keeps on the stack lies below this frame.
  kernel::startup.entryFrame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  kernel::startup.mainProc(argc, argv);
  ZRT_EXIT();
}

static uint8_t oncexrnStart;
void xrnStart_BEGIN(void) { kernel::EnterBody(oncexrnStart); }

}  // extern "C"
