// Workload "length_4096": ZRT_LENGTH on strings of 4096 characters.
#include <qub230m/support.h>

#include "strings/workload.h"

static uint32_t (*volatile length)(const char*, uint32_t) = ZRT_LENGTH;

int main() {
  return bench::LengthWorkload(4096, [](const char* s, uint32_t size) { return length(s, size); });
}
