// Terminal bytes -> keystroke records: plain keys with their scan codes on a
// US keyboard, escape sequences of cursor, editing and function keys (the
// spellings of the common terminals, with their modifier parameter), Esc
// before a character key as that key with Alt, UTF-8 as code page 437.
// Pure: it looks only at the bytes it is given.
#include "platform/codepage.h"
#include "platform/keyboard.h"

namespace os2 {

namespace kbd {

namespace {

// ---- plain keys ------------------------------------------------------------

struct Row {
  BYTE scan;  // scan code of the row's first key
  const char* plain;
  const char* shifted;
};

// The character keys of a US keyboard.
constexpr Row kRows[] = {
    {0x02, "1234567890-=", "!@#$%^&*()_+"},
    {0x10, "qwertyuiop[]", "QWERTYUIOP{}"},
    {0x1E, "asdfghjkl;'`", "ASDFGHJKL:\"~"},
    {0x2B, "\\zxcvbnm,./", "|ZXCVBNM<>?"},
};

// The key that, with Ctrl, gives control character c.
constexpr char kControlKeys[] = "2abcdefghijklmnopqrstuvwxyz[\\]6-";

constexpr USHORT kShift = SHIFT_LEFT_SHIFT;
constexpr USHORT kControl = SHIFT_CONTROL | SHIFT_LEFT_CONTROL;
constexpr USHORT kAlt = SHIFT_ALT | SHIFT_LEFT_ALT;

void Set(KeyInfo* k, BYTE character, BYTE scan, USHORT shift) {
  k->character = character;
  k->scan = scan;
  k->status = KEY_FINAL | (character == 0 || character == 0xE0 ? KEY_EXTENDED : 0);
  k->shift = shift;
}

// Scan code of a printable ASCII character, 0 when no key gives it; adds
// Shift to *shift when the key needs it.
BYTE ScanOf(BYTE c, USHORT* shift) {
  if (c == ' ') return 0x39;
  for (const Row& r : kRows)
    for (int i = 0; r.plain[i] != 0; ++i) {
      if (BYTE(r.shifted[i]) == c) *shift |= kShift;
      if (BYTE(r.plain[i]) == c || BYTE(r.shifted[i]) == c) return BYTE(r.scan + i);
    }
  return 0;
}

void Control(BYTE c, KeyInfo* k) {
  switch (c) {
    case 0x0D:
    case 0x0A:  // a newline from the terminal is Enter, e.g. typed ahead in line mode
      return Set(k, 0x0D, 0x1C, 0);
    case 0x09: return Set(k, 0x09, 0x0F, 0);
    case 0x08:
    case 0x7F: return Set(k, 0x08, 0x0E, 0);  // Backspace, whichever the terminal sends
    case 0x1B: return Set(k, 0x1B, 0x01, 0);
  }
  USHORT shift = kControl;
  Set(k, c, ScanOf(BYTE(kControlKeys[c]), &shift), kControl);
}

void Plain(BYTE c, KeyInfo* k) {
  if (c < 0x20 || c == 0x7F) return Control(c, k);
  USHORT shift = 0;
  BYTE scan = ScanOf(c, &shift);
  Set(k, c, scan, shift);
}

// A UTF-8 sequence becomes its code page 437 character ('?' when there is
// none); a byte that starts no well-formed sequence is delivered as it is.
int Utf8(const BYTE* b, int n, bool final, KeyInfo* k) {
  int len = b[0] >= 0xF8 ? 0 : b[0] >= 0xF0 ? 4 : b[0] >= 0xE0 ? 3 : b[0] >= 0xC0 ? 2 : 0;
  uint32_t u = b[0] & (0x7F >> len);
  for (int i = 1; i < len; ++i) {
    if (i == n && !final) return 0;
    if (i == n || (b[i] & 0xC0) != 0x80) len = 0;
    if (len == 0) break;
    u = u << 6 | (b[i] & 0x3F);
  }
  BYTE c = b[0];
  if (len == 0) len = 1;
  else if (!Cp437FromUnicode(u, &c)) c = '?';
  Set(k, c, 0, 0);
  return len;
}

// ---- special keys ----------------------------------------------------------

enum Special {
  kUp, kDown, kLeft, kRight, kHome, kEnd, kPgUp, kPgDn, kIns, kDel, kBackTab,
  kF1, kF2, kF3, kF4, kF5, kF6, kF7, kF8, kF9, kF10, kF11, kF12,
};

struct Codes {
  BYTE plain, shift, ctrl, alt;  // scan codes alone and with each modifier
  bool grey;                     // a grey key: character 0E0H unless with Alt
};

constexpr Codes kSpecial[] = {
    {0x48, 0x48, 0x8D, 0x98, true},  {0x50, 0x50, 0x91, 0xA0, true},
    {0x4B, 0x4B, 0x73, 0x9B, true},  {0x4D, 0x4D, 0x74, 0x9D, true},
    {0x47, 0x47, 0x77, 0x97, true},  {0x4F, 0x4F, 0x75, 0x9F, true},
    {0x49, 0x49, 0x84, 0x99, true},  {0x51, 0x51, 0x76, 0xA1, true},
    {0x52, 0x52, 0x92, 0xA2, true},  {0x53, 0x53, 0x93, 0xA3, true},
    {0x0F, 0x0F, 0x94, 0xA5, false},
    {0x3B, 0x54, 0x5E, 0x68, false}, {0x3C, 0x55, 0x5F, 0x69, false},
    {0x3D, 0x56, 0x60, 0x6A, false}, {0x3E, 0x57, 0x61, 0x6B, false},
    {0x3F, 0x58, 0x62, 0x6C, false}, {0x40, 0x59, 0x63, 0x6D, false},
    {0x41, 0x5A, 0x64, 0x6E, false}, {0x42, 0x5B, 0x65, 0x6F, false},
    {0x43, 0x5C, 0x66, 0x70, false}, {0x44, 0x5D, 0x67, 0x71, false},
    {0x85, 0x87, 0x89, 0x8B, false}, {0x86, 0x88, 0x8A, 0x8C, false},
};

// Keys of "ESC [ n ~" by n.
constexpr signed char kTilde[] = {
    -1, kHome, kIns, kDel, kEnd, kPgUp, kPgDn, kHome, kEnd, -1, -1, kF1, kF2,
    kF3, kF4, kF5, -1, kF6, kF7, kF8, kF9, kF10, -1, kF11, kF12,
};

// mod is the terminal's modifier parameter: 1 + (1 Shift, 2 Alt, 4 Ctrl).
void SetSpecial(int key, int mod, KeyInfo* k) {
  const Codes& c = kSpecial[key];
  int bits = mod > 1 ? mod - 1 : 0;
  BYTE scan = bits & 2 ? c.alt : bits & 4 ? c.ctrl : bits & 1 ? c.shift : c.plain;
  USHORT shift = USHORT((bits & 1 ? kShift : 0) | (bits & 2 ? kAlt : 0) | (bits & 4 ? kControl : 0));
  Set(k, c.grey && !(bits & 2) ? 0xE0 : 0, scan, shift);
}

int KeyOf(BYTE final, int first) {
  switch (final) {
    case 'A': return kUp;
    case 'B': return kDown;
    case 'C': return kRight;
    case 'D': return kLeft;
    case 'H': return kHome;
    case 'F': return kEnd;
    case 'Z': return kBackTab;
    case 'P': case 'Q': case 'R': case 'S': return kF1 + (final - 'P');
    case '~': return first >= 0 && first < int(sizeof kTilde) ? kTilde[first] : -1;
  }
  return -1;
}

constexpr int kMaxSequence = 24;

// Length of the control sequence ESC [ ... or ESC O ... at b: parameter and
// intermediate bytes, then one final byte. 0: incomplete; -1: none.
int SequenceLength(const BYTE* b, int n) {
  for (int i = 2; i < n && i < kMaxSequence; ++i) {
    if (b[i] >= 0x40 && b[i] <= 0x7E) return i + 1;
    if (b[i] < 0x20 || b[i] > 0x3F) return -1;
  }
  return n < kMaxSequence ? 0 : -1;
}

// The numbers between the introducer and the final byte; 0 when absent.
void Parameters(const BYTE* b, int len, int* p) {
  p[0] = p[1] = 0;
  for (int i = 2, j = 0; i < len - 1 && j < 2; ++i) {
    if (b[i] == ';') ++j;
    else if (b[i] >= '0' && b[i] <= '9' && p[j] < 1000) p[j] = p[j] * 10 + (b[i] - '0');
  }
}

int LoneEsc(KeyInfo* k) {
  Control(0x1B, k);
  return 1;
}

// ESC [ or ESC O and what follows; the console's own F1..F5 are ESC [ [ A..E.
int Sequence(const BYTE* b, int n, bool final, KeyInfo* k, bool* found) {
  int len = SequenceLength(b, n);
  if (len == 3 && b[1] == '[' && b[2] == '[') {
    if (n == 3) return final ? LoneEsc(k) : 0;
    if (b[3] < 'A' || b[3] > 'E') return LoneEsc(k);
    SetSpecial(kF1 + (b[3] - 'A'), 1, k);
    return 4;
  }
  if (len == 0) return final ? LoneEsc(k) : 0;
  if (len < 0) return LoneEsc(k);
  int p[2];
  Parameters(b, len, p);
  int key = KeyOf(b[len - 1], p[0]);
  if (key < 0) {
    *found = false;  // a sequence, but no key: used up
    return len;
  }
  SetSpecial(key, b[1] == 'O' ? p[0] : p[1], k);
  return len;
}

// ESC alone, a sequence, or ESC before a character key: that key with Alt.
int Escape(const BYTE* b, int n, bool final, KeyInfo* k, bool* found) {
  if (n == 1) return final ? LoneEsc(k) : 0;
  if (b[1] == '[' || b[1] == 'O') return Sequence(b, n, final, k, found);
  USHORT shift = kAlt;
  BYTE scan = b[1] > 0x20 && b[1] < 0x7F ? ScanOf(b[1], &shift) : 0;
  if (scan == 0) return LoneEsc(k);
  if (scan <= 0x0D) scan = BYTE(scan - 0x02 + 0x78);  // Alt with the digit row
  Set(k, 0, scan, shift);
  return 2;
}

}  // namespace

int Decode(const BYTE* bytes, int n, bool final, KeyInfo* key, bool* found) {
  *key = KeyInfo{};
  *found = true;
  int used = 1;
  if (n <= 0) used = 0;
  else if (bytes[0] == 0x1B) used = Escape(bytes, n, final, key, found);
  else if (bytes[0] >= 0x80) used = Utf8(bytes, n, final, key);
  else Plain(bytes[0], key);
  if (used == 0) *found = false;
  return used;
}

}  // namespace kbd

}  // namespace os2
