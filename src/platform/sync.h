// Low-level synchronisation inside the platform layer (internal to
// src/platform/): futex words, the one blocking primitive under its threads
// and semaphores, and a spin lock for its own tables. A futex word is a plain
// 32-bit atomic, so the records built on them need no pthread object and
// have the same layout in 32-bit and 64-bit processes.
#pragma once
#include <atomic>
#include <cstdint>
#include <sched.h>

#include "platform/os2.h"
#include "platform/threads.h"

namespace os2::futex {

using Word = std::atomic<uint32_t>;

// When an OS/2 wait with a timeout in milliseconds gives up.
struct Deadline {
  bool never;     // SEM_INDEFINITE_WAIT
  bool now;       // 0: do not wait at all
  int64_t monoNs; // CLOCK_MONOTONIC time in ns otherwise
};

Deadline After(ULONG timeoutMs);

// Sleeps while *word == expected, until woken, interrupted by a signal or
// past the deadline. Returns false only when the deadline has passed; every
// other return means "look again".
bool Wait(Word* word, uint32_t expected, const Deadline& deadline);
inline bool Wait(Word* word, uint32_t expected) { return Wait(word, expected, {true, false, 0}); }

// Wakes up to count sleepers of word (all for kAll).
constexpr int kAll = 0x7FFFFFFF;
void Wake(Word* word, int count = kAll);

}  // namespace os2::futex

namespace os2 {

// For short updates of the layer's own tables. Its holder cannot be
// suspended (HoldSuspension), so no thread spins on it for the length of
// somebody else's suspension.
class SpinLock {
 public:
  void Lock() {
    HoldSuspension();
    while (busy_.test_and_set(std::memory_order_acquire)) sched_yield();
  }
  void Unlock() {
    busy_.clear(std::memory_order_release);
    ReleaseSuspension();
  }

 private:
  std::atomic_flag busy_ = ATOMIC_FLAG_INIT;
};

}  // namespace os2
