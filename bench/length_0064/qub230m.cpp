// Workload "length_0064": ZRT_LENGTH on strings of 64 characters.
#include <qub230m/support.h>

#include "strings/workload.h"

static uint32_t (*volatile length)(const char*, uint32_t) = ZRT_LENGTH;

int main() {
  return bench::LengthWorkload(64, [](const char* s, uint32_t size) { return length(s, size); });
}
