// Workload "strcmp_0004": strncmp on equal strings of 4 characters.
#include <cstring>

#include "strings/workload.h"

static int (*volatile compare)(const char*, const char*, size_t) = strncmp;

int main() {
  return bench::CompareWorkload(4, [](const char* a, uint32_t sizeA, const char* b, uint32_t) {
    return compare(a, b, sizeA);
  });
}
