#include "platform/modules.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

namespace os2 {

namespace {

// dl_iterate_phdr visits the executable first, then the shared objects.
struct Search {
  HMODULE handle;       // in: the object to find, 0 for the executable; out: its handle
  int visited;
  bool found;
  bool executable;      // out: the object is the main program
  char path[PATH_MAX];  // out: its name as the dynamic linker knows it
};

// The ELF header's address is the load bias plus the lowest PT_LOAD address
// (the first PT_LOAD maps file offset 0 on every object the linker makes).
HMODULE HeaderAddress(const dl_phdr_info* info) {
  for (int i = 0; i < info->dlpi_phnum; ++i)
    if (info->dlpi_phdr[i].p_type == PT_LOAD)
      return static_cast<HMODULE>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr -
                                  info->dlpi_phdr[i].p_offset);
  return 0;
}

int Visit(dl_phdr_info* info, size_t, void* data) {
  auto* s = static_cast<Search*>(data);
  bool first = s->visited++ == 0;
  HMODULE h = HeaderAddress(info);
  if (s->handle == 0 ? !first : h != s->handle) return 0;
  s->found = true;
  s->handle = h;
  s->executable = first;
  std::strncpy(s->path, info->dlpi_name ? info->dlpi_name : "", sizeof s->path - 1);
  s->path[sizeof s->path - 1] = 0;
  return 1;
}

bool Find(Search* s) {
  s->visited = 0;
  s->found = false;
  dl_iterate_phdr(Visit, s);
  return s->found;
}

}  // namespace

HMODULE ModuleOfAddress(const void* addr) {
  Dl_info info;
  if (dladdr(addr, &info) == 0 || info.dli_fbase == nullptr) return 0;
  return static_cast<HMODULE>(reinterpret_cast<uintptr_t>(info.dli_fbase));
}

HMODULE ExecutableModule() {
  Search s{};
  s.handle = 0;
  return Find(&s) ? s.handle : 0;
}

APIRET DosQueryModuleName(HMODULE hmod, ULONG cb, char* buf) {
  Search s{};
  s.handle = hmod;
  if (hmod == 0 || !Find(&s)) return ERROR_INVALID_HANDLE;
  char full[PATH_MAX];
  ssize_t n;
  if (s.executable) {
    n = readlink("/proc/self/exe", full, sizeof full - 1);
    if (n < 0) return LastError();
    full[n] = 0;
  } else if (!realpath(s.path, full)) {
    std::strncpy(full, s.path, sizeof full - 1);
    full[sizeof full - 1] = 0;
  }
  size_t len = std::strlen(full);
  if (len + 1 > cb) return ERROR_BAD_LENGTH;
  std::memcpy(buf, full, len + 1);
  return NO_ERROR;
}

}  // namespace os2
