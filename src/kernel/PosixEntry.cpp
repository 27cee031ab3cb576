// ZRT_StartPosix: the process entry of an executable, from a C main().
//
// The command line handed to ZRT_xStart is laid out as the original platform
// passed it: program name, NUL, the arguments joined by single blanks, NUL.
// An argument with a blank, a tab or a double quote is enclosed in double
// quotes, inner double quotes written as backslash-quote; backslashes at the
// end of such an argument are put after the closing quote, where the
// splitting copies them as they are. Splitting the result gives back the
// same arguments; an empty argument cannot be written and is dropped.
#include <cstring>

#include "kernel/startup.h"
#include "platform/memory.h"
#include "platform/modules.h"
#include "platform/process.h"

namespace kernel {

namespace {

bool NeedsQuotes(const char* a) {
  for (; *a; ++a)
    if (*a == ' ' || *a == '\t' || *a == '"') return true;
  return false;
}

// Appends one argument to out (when not NIL); returns its encoded length.
uint32_t Encode(const char* a, char* out) {
  uint32_t n = 0;
  auto put = [&](char c) {
    if (out) out[n] = c;
    ++n;
  };
  if (!NeedsQuotes(a)) {
    for (; *a; ++a) put(*a);
    return n;
  }
  size_t len = std::strlen(a), body = len;
  while (body > 0 && a[body - 1] == '\\') --body;
  put('"');
  for (size_t i = 0; i < body; ++i) {
    if (a[i] == '"') put('\\');
    put(a[i]);
  }
  put('"');
  for (size_t i = body; i < len; ++i) put(a[i]);
  return n;
}

}  // namespace

uint32_t BuildCommandLine(int argc, char** argv, char* out) {
  uint32_t n = 0;
  n += Encode(argc > 0 ? argv[0] : "", out ? out + n : nullptr);
  if (out) out[n] = 0;
  ++n;
  bool first = true;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == 0) continue;
    if (!first && out) out[n] = ' ';
    n += first ? 0 : 1;
    first = false;
    n += Encode(argv[i], out ? out + n : nullptr);
  }
  if (out) out[n] = 0;
  return n + 1;
}

}  // namespace kernel

namespace {

// The command line must begin with a non-empty program name: an empty one
// would make the first argument element 0, which the kernel then replaces by
// the executable's path. The name is only a placeholder for that path.
char** WithProgramName(int* argc, char** argv) {
  static char name[] = "program";
  static char* single[] = {name, nullptr};
  if (*argc == 0) {
    *argc = 1;
    return single;
  }
  if (argv[0][0] == 0) argv[0] = name;
  return argv;
}

}  // namespace

extern "C" uint32_t ZRT_StartPosix(ZRT_MainProc main, int argc, char** argv) {
  argv = WithProgramName(&argc, argv);
  uint32_t size = kernel::BuildCommandLine(argc, argv, nullptr);
  os2::PVOID line;
  uint32_t rc = os2::DosAllocMem(&line, size, os2::PAG_READ | os2::PAG_WRITE | os2::PAG_COMMIT);
  if (rc != 0) return rc;
  kernel::BuildCommandLine(argc, argv, static_cast<char*>(line));
  ZRT_EstablishMain(main);
  return ZRT_xStart(os2::ExecutableModule(), 0, os2::EnvironmentVector(),
                    static_cast<const char*>(line));
}
