// Workload "length_1024": strnlen on strings of 1024 characters.
#include <cstring>

#include "strings/workload.h"

static size_t (*volatile length)(const char*, size_t) = strnlen;

int main() {
  return bench::LengthWorkload(1024, [](const char* s, uint32_t size) { return length(s, size); });
}
