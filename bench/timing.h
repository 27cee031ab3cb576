// Monotonic seconds, for the per-operation figures a program prints as notes.
#pragma once
#include <ctime>

namespace qubbench {

inline double Seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

}  // namespace qubbench
