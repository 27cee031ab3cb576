// Workload "decimal text": 20 million unsigned numbers turned into decimal
// text with the kernel's number formatter.
#include <qub230m/kernel.h>

#include <cstdio>

int main() {
  char buf[16];
  uint32_t sum = 0, x = 12345;
  for (int i = 0; i < 20000000; ++i) {
    x = x * 1664525u + 1013904223u;
    uint32_t pos = 0;
    ZRT_DecToStr(buf, &pos, x >> (i & 31));
    sum += pos + uint8_t(buf[0]);
  }
  std::printf("note: checksum %u\n", sum);
}
