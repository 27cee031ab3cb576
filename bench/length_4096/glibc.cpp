// Workload "length_4096": strnlen on strings of 4096 characters.
#include <cstring>

#include "strings/workload.h"

static size_t (*volatile length)(const char*, size_t) = strnlen;

int main() {
  return bench::LengthWorkload(4096, [](const char* s, uint32_t size) { return length(s, size); });
}
