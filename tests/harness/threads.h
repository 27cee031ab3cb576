// Helpers for tests that run threads: polling with a deadline, and the
// bounds of the calling thread's stack.
#pragma once
#include <chrono>
#include <cstdint>
#include <pthread.h>
#include <thread>

namespace qubtest {

// Polls f until it holds; false when ms passed first.
template <typename F>
bool Eventually(F f, int ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

struct StackRange {
  uintptr_t low = 0, high = 0;
  bool Holds(uintptr_t a) const { return a >= low && a < high; }
};

inline StackRange CurrentStack() {
  pthread_attr_t a;
  pthread_getattr_np(pthread_self(), &a);
  void* addr;
  size_t size;
  pthread_attr_getstack(&a, &addr, &size);
  pthread_attr_destroy(&a);
  return {reinterpret_cast<uintptr_t>(addr), reinterpret_cast<uintptr_t>(addr) + size};
}

}  // namespace qubtest
