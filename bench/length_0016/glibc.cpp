// Workload "length_0016": strnlen on strings of 16 characters.
#include <cstring>

#include "strings/workload.h"

static size_t (*volatile length)(const char*, size_t) = strnlen;

int main() {
  return bench::LengthWorkload(16, [](const char* s, uint32_t size) { return length(s, size); });
}
