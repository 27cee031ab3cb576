#include "platform/sync.h"

#include <cerrno>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace os2::futex {

namespace {

// The i386 futex call takes the kernel's 32-bit timespec whatever time_t the
// C library was built with.
struct KernelTimespec {
  int32_t sec;
  int32_t nsec;
};

int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

Deadline After(ULONG timeoutMs) {
  if (timeoutMs == 0xFFFFFFFFu) return {true, false, 0};
  if (timeoutMs == 0) return {false, true, 0};
  return {false, false, MonotonicNs() + int64_t(timeoutMs) * 1000000};
}

bool Wait(Word* word, uint32_t expected, const Deadline& deadline) {
  if (deadline.now) return false;
  KernelTimespec at{int32_t(deadline.monoNs / 1000000000), int32_t(deadline.monoNs % 1000000000)};
  // An absolute CLOCK_MONOTONIC deadline: a wait restarted after a signal
  // does not start its timeout again.
  long r = syscall(SYS_futex, reinterpret_cast<uint32_t*>(word),
                   FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected,
                   deadline.never ? nullptr : &at, nullptr, FUTEX_BITSET_MATCH_ANY);
  return r == 0 || errno != ETIMEDOUT;
}

void Wake(Word* word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, count,
          nullptr, nullptr, 0);
}

}  // namespace os2::futex
