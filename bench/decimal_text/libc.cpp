// Workload "decimal text" through the C library's snprintf.
#include <cstdint>
#include <cstdio>

int main() {
  char buf[16];
  uint32_t sum = 0, x = 12345;
  for (int i = 0; i < 20000000; ++i) {
    x = x * 1664525u + 1013904223u;
    int n = std::snprintf(buf, sizeof buf, "%u", x >> (i & 31));
    sum += uint32_t(n) + uint8_t(buf[0]);
  }
  std::printf("note: checksum %u\n", sum);
}
