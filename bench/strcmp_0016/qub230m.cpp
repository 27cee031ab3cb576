// Workload "strcmp_0016": ZRT_STRCMP_PROC on equal strings of 16 characters.
#include <qub230m/support.h>

#include "strings/workload.h"

static int32_t (*volatile compare)(const char*, uint32_t, const char*, uint32_t) = ZRT_STRCMP_PROC;

int main() {
  return bench::CompareWorkload(16, [](const char* a, uint32_t sizeA, const char* b,
                                       uint32_t sizeB) { return compare(a, sizeA, b, sizeB); });
}
