// xosTTY: the raw console under the terminal device.
//
// The line-edited read and the write are the file services on handles 0
// and 1. The read without echo takes keystrokes from the keyboard services:
// it waits for the first one only, then takes what was typed ahead, and
// turns the first line end it finds (Enter, or the 0 of an extended key)
// into CR LF. The keyboard services are called directly: the 16-bit thunks
// and their 64 KiB stack rule of the original platform have no counterpart
// here. Callers: TermFile (through StdChans).
#include "kernel/body.h"
#include "platform/files.h"
#include "platform/keyboard.h"
#include "qub230m/frames.h"
#include "qub230m/kernel.h"

namespace {

uint8_t onceTTY;

// The character of a keystroke: 0 for an extended key.
char KeyChar(const os2::KeyInfo& key) {
  return key.character == 0xE0 ? 0 : static_cast<char>(key.character);
}

// buf[0..n) holds keys; the first NUL or CR ends the line: it becomes CR LF
// when there is room for both, and is dropped otherwise.
void EndLine(char* buf, uint32_t size, uint32_t* n) {
  uint32_t i = 0;
  while (i < *n && buf[i] != 0 && buf[i] != '\r') ++i;
  if (i == *n) return;
  if (i < size - 1) {
    buf[i] = '\r';
    buf[i + 1] = '\n';
    *n = i + 2;
  } else {
    *n -= 1;
  }
}

}  // namespace

extern "C" {

uint32_t ZRT_InitTTY(void) {
  os2::KbdFlushBuffer(0);
  return 0;
}

uint32_t ZRT_ttyReadLE(void* buf, uint32_t size, uint32_t* n) {
  os2::ULONG got = 0;
  os2::APIRET rc = os2::DosRead(0, buf, size, &got);
  *n = got;
  return rc;
}

// pre: size >= 2 (assertion 15 otherwise).
// Results: 0, or the keyboard's code when no keystroke could be read (n = 0).
uint32_t ZRT_ttyReadNE(void* buffer, uint32_t size, uint32_t* n) {
  if (size < 2) ZRT_ASSERT_F(15);
  char* buf = static_cast<char*>(buffer);
  os2::KeyInfo key;
  *n = 0;
  os2::APIRET rc = os2::KbdCharIn(&key, os2::IO_WAIT, 0);
  if (rc != 0) return rc;
  buf[(*n)++] = KeyChar(key);
  while (*n < size && os2::KbdPeek(&key, 0) == 0 && key.status != 0 &&
         os2::KbdCharIn(&key, os2::IO_WAIT, 0) == 0)
    buf[(*n)++] = KeyChar(key);
  EndLine(buf, size, n);
  return 0;
}

uint32_t ZRT_ttyWrite(const void* buf, uint32_t length) {
  os2::ULONG written;
  return os2::DosWrite(1, buf, length, &written);
}

void xosTTY_BEGIN(void) { kernel::EnterBody(onceTTY); }

}  // extern "C"
