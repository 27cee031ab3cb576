// Keyboard services on the terminal of standard input.
//
// Keyboard handle 0, the only one, is the terminal on handle 0. Each call
// puts that terminal into key-by-key mode (no line editing, no echo; Ctrl-C
// and Ctrl-\ still signal) and gives it back its own settings before it
// returns; settings left behind by a call that never returned are given
// back at process exit or on a deadly signal. Bytes are decoded into
// keystrokes: escape sequences of cursor, editing and function keys become
// extended keys (character code 0, or 0E0H for the grey cursor and editing
// keys, with the PC scan code); plain keys carry the scan code of their key
// on a US keyboard; UTF-8 input becomes code page 437 characters. A lone Esc
// is told from the start of a sequence by a short silence after it.
//
// Callers on the original platform reached these 16-bit services through
// thunks that kept the stack inside one 64 KiB segment; here they are
// ordinary functions, called directly.
//
// Results: 0, ERROR_KBD_INVALID_HANDLE (a handle other than 0),
// ERROR_KBD_INVALID_IOWAIT (a wait flag other than 0 and 1),
// ERROR_INVALID_PARAMETER (no record), ERROR_KBD_DETACHED (standard input
// is not a terminal, or the terminal hung up), or the code of a failed read.
// A failed call leaves a zeroed record.
#pragma once
#include "platform/os2.h"

namespace os2 {

enum : APIRET {
  ERROR_KBD_INVALID_IOWAIT = 375,
  ERROR_KBD_INVALID_HANDLE = 439,
  ERROR_KBD_DETACHED = 464,
};

// Keystroke record, laid out as the library's callers expect (10 bytes).
struct __attribute__((packed)) KeyInfo {
  BYTE character;   // 0 or 0E0H for an extended key
  BYTE scan;        // PC scan code, 0 when not known
  BYTE status;      // KEY_* bits; 0: no keystroke
  BYTE nlsShift;    // always 0
  USHORT shift;     // SHIFT_* bits, as far as the terminal tells them
  ULONG time;       // milliseconds of a monotonic clock
};
static_assert(sizeof(KeyInfo) == 10, "keystroke record is 10 bytes");

enum : BYTE {
  KEY_EXTENDED = 0x02,  // character is 0 or 0E0H
  KEY_FINAL = 0x40,     // a complete keystroke
};

enum : USHORT {
  SHIFT_LEFT_SHIFT = 0x0002,
  SHIFT_CONTROL = 0x0004,
  SHIFT_ALT = 0x0008,
  SHIFT_LEFT_CONTROL = 0x0100,
  SHIFT_LEFT_ALT = 0x0200,
};

enum : USHORT { IO_WAIT = 0, IO_NOWAIT = 1 };

// Takes the next keystroke. IO_WAIT waits for one; IO_NOWAIT returns at
// once with a zeroed record (status 0) when none is waiting.
APIRET KbdCharIn(KeyInfo* key, USHORT wait, USHORT hkbd);

// Copies the next keystroke without taking it; status 0 when none waits.
// Never waits, except briefly for the rest of a partial escape sequence.
APIRET KbdPeek(KeyInfo* key, USHORT hkbd);

// Discards every keystroke typed so far.
APIRET KbdFlushBuffer(USHORT hkbd);

namespace kbd {

// Decoding of terminal bytes, apart from the terminal (for tests).
// Decodes the keystroke at the front of bytes[0..n). Returns the number of
// bytes it used, with *found telling whether they made a keystroke (an
// unknown complete escape sequence is used up without one); returns 0 when
// the bytes so far are the start of a longer sequence. With final set the
// bytes are taken as they stand and 0 is returned only for n = 0.
int Decode(const BYTE* bytes, int n, bool final, KeyInfo* key, bool* found);

}  // namespace kbd

}  // namespace os2
