// xosFileIO: the kernel's OS file layer. Here: the one unbuffered write to
// standard output on which every diagnostic of the kernel rests.
#include "platform/files.h"
#include "qub230m/kernel.h"

extern "C" uint32_t ZRT_StdOut(const void* text, uint32_t length) {
  if (length == 0) return 0;
  os2::ULONG written;
  return os2::DosWrite(1, text, length, &written);
}
