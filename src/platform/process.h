// The process: its end, its system values and the start-up words that the
// original platform handed to a program's entry point.
#pragma once
#include "platform/os2.h"

namespace os2 {

enum : ULONG { EXIT_THREAD = 0, EXIT_PROCESS = 1 };

// EXIT_PROCESS ends the whole process with the exit code; the ELF
// destructors of loaded objects run, as OS/2 frees a process's libraries.
// EXIT_THREAD ends the calling thread only (threads.cpp owns that part),
// unless it is the process's first thread (thread 1): as on OS/2, ending
// that one ends the process, with the given result.
[[noreturn]] void DosExit(ULONG action, ULONG result);

// System values, indices as on OS/2.
enum : ULONG {
  QSV_MAX_PATH_LENGTH = 1,
  QSV_MAX_TEXT_SESSIONS = 2,
  QSV_PAGE_SIZE = 10,
  QSV_VERSION_MAJOR = 11,
  QSV_VERSION_MINOR = 12,
  QSV_MS_COUNT = 14,
  QSV_TIME_LOW = 15,
  QSV_TIME_HIGH = 16,
  QSV_TOTPHYSMEM = 17,
  QSV_LAST = 26,
};

// Copies the values start..last into buf (4 bytes each). Results: 0,
// 87 (bad indices), 111 (buf smaller than the values asked for).
APIRET DosQuerySysInfo(ULONG start, ULONG last, void* buf, ULONG cb);

// The environment block of the process (NUL-terminated strings, an empty
// string at the end, as on OS/2 the environment word points to).
const char* ProcessEnvironment();

// The POSIX environment vector (for the process-entry call).
char** EnvironmentVector();

}  // namespace os2
