// Memory objects on mmap/mprotect.
//
// Registry: objects[0..count) sorted by base, each with a byte of state per
// page (PAG_COMMIT | access bits). Small objects keep their page states in
// the record itself, larger ones in a mapping of their own. A spin lock
// guards the registry; it is held only around table updates and lookups.
// DosQueryMem answers from the registry for the layer's own objects, and
// for other memory (code, stacks, the C library's mappings) from the
// process's map (/proc/self/maps), read afresh on each query: a mapping
// there is an object whose pages are committed unless it allows no access.
// Thread fences (membarrier) serve locks whose usual holder takes them
// without an atomic instruction.
#include "platform/memory.h"

#include "platform/threads.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/membarrier.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace os2 {

namespace {

constexpr ULONG kObjectAlign = 64 * 1024;
constexpr ULONG kInlinePages = 32;
constexpr BYTE kAccessBits = PAG_READ | PAG_WRITE | PAG_EXECUTE | PAG_GUARD;

struct Object {
  uintptr_t base;
  ULONG pages;
  BYTE defaultAccess;
  BYTE* external;  // page states of objects above kInlinePages pages
  BYTE inlineStates[kInlinePages];
  // Records move when the table changes, so the inline states are never
  // reached through a stored pointer.
  BYTE* states() { return external ? external : inlineStates; }
};

struct Registry {
  Object* objects = nullptr;
  ULONG count = 0;
  ULONG capacity = 0;
  std::atomic_flag busy = ATOMIC_FLAG_INIT;
};

Registry registry;

// The holder is not suspended while it holds the lock: a collection that
// stopped it there would wait forever for the lock to return blocks.
struct RegistryLock {
  RegistryLock() {
    HoldSuspension();
    while (registry.busy.test_and_set(std::memory_order_acquire)) sched_yield();
  }
  ~RegistryLock() {
    registry.busy.clear(std::memory_order_release);
    ReleaseSuspension();
  }
};

void* MapAnonymous(size_t bytes, int prot) {
  void* p = mmap(nullptr, bytes, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

int ProtectionOf(BYTE access) {
  if (access & PAG_GUARD) return PROT_NONE;
  int prot = PROT_NONE;
  if (access & PAG_READ) prot |= PROT_READ;
  if (access & PAG_WRITE) prot |= PROT_READ | PROT_WRITE;
  if (access & PAG_EXECUTE) prot |= PROT_READ | PROT_EXEC;
  return prot;
}

ULONG PagesFor(ULONG cb) { return cb / kPageSize + (cb % kPageSize != 0); }

bool GrowTable() {
  ULONG capacity = registry.capacity ? registry.capacity * 2 : 256;
  auto* table = static_cast<Object*>(MapAnonymous(capacity * sizeof(Object), PROT_READ | PROT_WRITE));
  if (!table) return false;
  if (registry.objects) {
    std::memcpy(table, registry.objects, registry.count * sizeof(Object));
    munmap(registry.objects, registry.capacity * sizeof(Object));
  }
  registry.objects = table;
  registry.capacity = capacity;
  return true;
}

// Index of the first object whose base is above addr.
ULONG UpperBound(uintptr_t addr) {
  ULONG lo = 0, hi = registry.count;
  while (lo < hi) {
    ULONG mid = (lo + hi) / 2;
    if (registry.objects[mid].base <= addr) lo = mid + 1; else hi = mid;
  }
  return lo;
}

Object* ObjectContaining(uintptr_t addr) {
  ULONG i = UpperBound(addr);
  if (i == 0) return nullptr;
  Object* o = &registry.objects[i - 1];
  return uint64_t(addr) < uint64_t(o->base) + uint64_t(o->pages) * kPageSize ? o : nullptr;
}

// Reserves a range of `pages` pages, returns its base or 0. Objects of
// 64 KiB and more start on a 64 KiB boundary, as OS/2 objects do; smaller
// ones only on a page, so that many small objects do not use up the 32-bit
// address space.
// pre: pages * kPageSize + kObjectAlign fits in the address space.
uintptr_t ReserveAligned(ULONG pages) {
  size_t bytes = size_t(pages) * kPageSize;
  if (bytes < kObjectAlign) {
    void* p = MapAnonymous(bytes, PROT_NONE);
    return reinterpret_cast<uintptr_t>(p);
  }
  auto raw = reinterpret_cast<uintptr_t>(MapAnonymous(bytes + kObjectAlign, PROT_NONE));
  if (!raw) return 0;
  uintptr_t base = (raw + kObjectAlign - 1) & ~uintptr_t(kObjectAlign - 1);
  if (base > raw) munmap(reinterpret_cast<void*>(raw), base - raw);
  uintptr_t end = raw + bytes + kObjectAlign;
  if (end > base + bytes) munmap(reinterpret_cast<void*>(base + bytes), end - base - bytes);
  return base;
}

bool AttachStates(Object* o) {
  if (o->pages > kInlinePages) {
    o->external = static_cast<BYTE*>(MapAnonymous(o->pages, PROT_READ | PROT_WRITE));
    if (!o->external) return false;
  }
  std::memset(o->states(), 0, o->pages);
  return true;
}

APIRET Commit(Object* o, ULONG first, ULONG n, BYTE access) {
  void* p = reinterpret_cast<void*>(o->base + uintptr_t(first) * kPageSize);
  if (mprotect(p, size_t(n) * kPageSize, ProtectionOf(access)) != 0) return LastError();
  std::memset(o->states() + first, PAG_COMMIT | access, n);
  return NO_ERROR;
}

APIRET Decommit(Object* o, ULONG first, ULONG n) {
  // A fresh PROT_NONE mapping over the range drops the pages and their
  // commit charge at once.
  void* p = reinterpret_cast<void*>(o->base + uintptr_t(first) * kPageSize);
  void* q = mmap(p, size_t(n) * kPageSize, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
  if (q == MAP_FAILED) return LastError();
  std::memset(o->states() + first, 0, n);
  return NO_ERROR;
}

APIRET Reprotect(Object* o, ULONG first, ULONG n, BYTE access) {
  for (ULONG i = first; i < first + n; ++i)
    if (!(o->states()[i] & PAG_COMMIT)) return ERROR_ACCESS_DENIED;
  return Commit(o, first, n, access);
}

// The run of pages of o from a that share a's state. pre: a is in o.
APIRET QueryObject(Object* o, uintptr_t a, ULONG* cb, ULONG* flags) {
  ULONG first = static_cast<ULONG>((a - o->base) / kPageSize);
  const BYTE* states = o->states();
  BYTE state = states[first];
  uint64_t asked = uint64_t(a % kPageSize) + *cb;
  ULONG limit = *cb && asked < uint64_t(o->pages) * kPageSize ? PagesFor(ULONG(asked)) : o->pages;
  ULONG n = 1;
  while (first + n < o->pages && n < limit && states[first + n] == state) ++n;
  ULONG run = n * kPageSize - static_cast<ULONG>(a % kPageSize);
  *cb = (*cb && *cb < run) ? *cb : run;
  // Reserved pages report the access they were allocated with, without PAG_COMMIT.
  *flags = (state & PAG_COMMIT) ? state : o->defaultAccess;
  if (first == 0) *flags |= PAG_BASE;
  return NO_ERROR;
}

// The process's map -------------------------------------------------------

// [start, end) with access bits, as a line of /proc/self/maps gives it.
struct Mapping {
  uintptr_t start, end;
  BYTE access;
};

uintptr_t Hex(const char*& s) {
  uintptr_t v = 0;
  for (;; ++s) {
    char c = *s;
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return v;
    v = v * 16 + uintptr_t(d);
  }
}

// "start-end rwxp ...": false for anything else.
bool ParseMapping(const char* s, Mapping& m) {
  m.start = Hex(s);
  if (*s++ != '-') return false;
  m.end = Hex(s);
  if (*s++ != ' ' || std::strlen(s) < 3) return false;
  m.access = BYTE((s[0] == 'r' ? ULONG(PAG_READ) : 0) | (s[1] == 'w' ? ULONG(PAG_WRITE) : 0) |
                  (s[2] == 'x' ? ULONG(PAG_EXECUTE) : 0));
  return true;
}

// Scans the complete lines of buf[0, have) for the mapping holding addr:
// 1 found, -1 passed it (the map is sorted), 0 go on. *used: the bytes of
// the complete lines.
int ScanLines(char* buf, size_t have, uintptr_t addr, Mapping& found, size_t* used) {
  char* line = buf;
  int result = 0;
  while (result == 0) {
    auto* nl = static_cast<char*>(std::memchr(line, '\n', size_t(buf + have - line)));
    if (nl == nullptr) break;
    *nl = '\0';
    Mapping m;
    if (ParseMapping(line, m) && addr < m.end) {
      result = addr >= m.start ? 1 : -1;
      if (result == 1) found = m;
    }
    line = nl + 1;
  }
  *used = size_t(line - buf);
  return result;
}

// read(2) that goes on after a signal (suspension uses one).
ssize_t ReadSome(int fd, char* buf, size_t cb) {
  ssize_t n;
  do n = read(fd, buf, cb); while (n < 0 && errno == EINTR);
  return n;
}

// The mapping holding addr; false when there is none or the map cannot be
// read. Lines longer than the buffer (only a path can make one) end the scan.
bool MappingAt(uintptr_t addr, Mapping& found) {
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[8192];
  size_t have = 0, used = 0;
  int result = 0;
  ssize_t n;
  while (result == 0 && (n = ReadSome(fd, buf + have, sizeof buf - 1 - have)) > 0) {
    have += size_t(n);
    result = ScanLines(buf, have, addr, found, &used);
    if (used == 0 && have == sizeof buf - 1) break;
    std::memmove(buf, buf + used, have - used);
    have -= used;
  }
  close(fd);
  return result == 1;
}

// Describes the run of [start, end) from a: the length (up to *cb when
// that is not 0) and the state.
void DescribeRun(uintptr_t a, uintptr_t start, uintptr_t end, ULONG state, ULONG* cb,
                 ULONG* flags) {
  ULONG run = ULONG(end - a);
  *cb = (*cb && *cb < run) ? *cb : run;
  *flags = state | (a / kPageSize == start / kPageSize ? ULONG(PAG_BASE) : 0);
}

}  // namespace

APIRET DosAllocMem(PVOID* base, ULONG cb, ULONG flags) {
  BYTE access = flags & kAccessBits;
  if (cb == 0 || !(access & (PAG_READ | PAG_WRITE | PAG_EXECUTE))) return ERROR_INVALID_PARAMETER;
  // More than the address space can hold (with the alignment slack) can never be reserved.
  if (uint64_t(cb) + kPageSize + kObjectAlign > UINT32_MAX) return ERROR_NOT_ENOUGH_MEMORY;
  ULONG pages = PagesFor(cb);
  uintptr_t b = ReserveAligned(pages);
  if (!b) return ERROR_NOT_ENOUGH_MEMORY;
  RegistryLock lock;
  if (registry.count == registry.capacity && !GrowTable()) {
    munmap(reinterpret_cast<void*>(b), size_t(pages) * kPageSize);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  ULONG i = UpperBound(b);
  Object* o = &registry.objects[i];
  std::memmove(o + 1, o, (registry.count - i) * sizeof(Object));
  ++registry.count;
  *o = Object{b, pages, access, nullptr, {}};
  APIRET rc = AttachStates(o) ? NO_ERROR : ERROR_NOT_ENOUGH_MEMORY;
  if (rc == NO_ERROR && (flags & PAG_COMMIT)) rc = Commit(o, 0, pages, access);
  if (rc != NO_ERROR) {
    if (o->external) munmap(o->external, pages);
    std::memmove(o, o + 1, (registry.count - i - 1) * sizeof(Object));
    --registry.count;
    munmap(reinterpret_cast<void*>(b), size_t(pages) * kPageSize);
    return rc;
  }
  *base = reinterpret_cast<PVOID>(b);
  return NO_ERROR;
}

APIRET DosFreeMem(PVOID base) {
  auto b = reinterpret_cast<uintptr_t>(base);
  RegistryLock lock;
  Object* o = ObjectContaining(b);
  if (!o || o->base != b) return ERROR_INVALID_ADDRESS;
  munmap(base, size_t(o->pages) * kPageSize);
  if (o->external) munmap(o->external, o->pages);
  ULONG i = static_cast<ULONG>(o - registry.objects);
  std::memmove(o, o + 1, (registry.count - i - 1) * sizeof(Object));
  --registry.count;
  return NO_ERROR;
}

APIRET DosSetMem(PVOID addr, ULONG cb, ULONG flags) {
  auto a = reinterpret_cast<uintptr_t>(addr);
  bool commit = flags & PAG_COMMIT, decommit = flags & PAG_DECOMMIT;
  BYTE access = flags & kAccessBits;
  if (cb == 0 || (commit && decommit) || (decommit && access)) return ERROR_INVALID_PARAMETER;
  RegistryLock lock;
  Object* o = ObjectContaining(a);
  if (!o) return ERROR_INVALID_ADDRESS;
  ULONG first = static_cast<ULONG>((a - o->base) / kPageSize);
  ULONG last = static_cast<ULONG>((a + cb - 1 - o->base) / kPageSize);
  if (a + cb - 1 < a || last >= o->pages) return ERROR_INVALID_ADDRESS;
  ULONG n = last - first + 1;
  if (flags & PAG_DEFAULT) access = o->defaultAccess;
  if (decommit) return Decommit(o, first, n);
  if (!(access & (PAG_READ | PAG_WRITE | PAG_EXECUTE))) return ERROR_INVALID_PARAMETER;
  return commit ? Commit(o, first, n, access) : Reprotect(o, first, n, access);
}

// Memory the layer did not make is bounded by its objects: a mapping that
// the system merged with one of them is described only outside it.
APIRET DosQueryMem(PVOID addr, ULONG* cb, ULONG* flags) {
  auto a = reinterpret_cast<uintptr_t>(addr);
  uintptr_t below = 0, above = ~uintptr_t(0);
  {
    RegistryLock lock;
    if (Object* o = ObjectContaining(a)) return QueryObject(o, a, cb, flags);
    ULONG i = UpperBound(a);
    if (i > 0) below = registry.objects[i - 1].base + uintptr_t(registry.objects[i - 1].pages) * kPageSize;
    if (i < registry.count) above = registry.objects[i].base;
  }
  Mapping m;
  if (!MappingAt(a, m)) return ERROR_INVALID_ADDRESS;
  ULONG state = m.access != 0 ? PAG_COMMIT | m.access : 0;
  DescribeRun(a, m.start > below ? m.start : below, m.end < above ? m.end : above, state, cb, flags);
  return NO_ERROR;
}

namespace {

long Membarrier(int command) { return syscall(SYS_membarrier, command, 0, 0); }

std::atomic<int> fences;  // 0 not asked yet, 1 available, -1 not available

}  // namespace

// The fence is tried once after the registration: a system that registers
// but refuses the fence itself (a filter on the call's command) has none.
bool EnableThreadFences() {
  if (fences.load(std::memory_order_acquire) == 0) {
    bool ok = Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0 &&
              Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0;
    fences.store(ok ? 1 : -1, std::memory_order_release);
  }
  return fences.load(std::memory_order_acquire) == 1;
}

// pre: EnableThreadFences returned true. The expedited fence can still fail
// for want of kernel memory; the global one needs none but is slower (and
// refused where processors run without a tick). Neither is skipped: the
// caller's exclusion rests on the fence.
void FenceOtherThreads() {
  while (Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
         Membarrier(MEMBARRIER_CMD_GLOBAL) != 0)
    sched_yield();
}

void YieldProcessor() { sched_yield(); }

}  // namespace os2
