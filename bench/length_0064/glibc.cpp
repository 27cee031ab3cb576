// Workload "length_0064": strnlen on strings of 64 characters.
#include <cstring>

#include "strings/workload.h"

static size_t (*volatile length)(const char*, size_t) = strnlen;

int main() {
  return bench::LengthWorkload(64, [](const char* s, uint32_t size) { return length(s, size); });
}
