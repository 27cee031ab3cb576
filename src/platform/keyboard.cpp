// Keyboard services: the terminal, its modes, and the queue of bytes read
// from it (decoded by keydecode.cpp).
//
// Bytes read from the terminal wait in a small queue until a keystroke is
// taken; decoding looks only at the front of the queue, and a flush empties
// queue and terminal together. When the front is the start of a longer
// sequence and nothing more arrives within kEscapeMs, the bytes are decoded
// as they stand (a lone Esc, then the rest as plain keys): nothing waits
// forever and nothing typed is lost. A take after a peek gets the keystroke
// the peek saw.
//
// Key-by-key mode is counted: the first call in switches the terminal,
// the last call out gives it back its settings. A call can be left without
// returning (a trap raised from a signal handler while it waits); the
// thread's marker makes its next call take over that count, and the exit
// hook and the signal guards give the terminal back in any case.
#include "platform/keyboard.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

namespace os2 {

namespace {

// ---- the terminal ----------------------------------------------------------

constexpr int kFd = 0;           // keyboard handle 0 is the terminal of standard input
constexpr int kEscapeMs = 50;    // silence that ends a partial sequence
constexpr int kQueueSize = 64;   // > every sequence the decoder waits for

struct Terminal {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  termios saved;   // the terminal's own settings; valid while users > 0
  termios raw;     // key-by-key mode made from them
  int users;       // calls inside key-by-key mode
  bool exitHook;   // RestoreAtExit registered
  bool guarded[5];
  BYTE queue[kQueueSize];
  int count;       // bytes in queue: 0 <= count <= kQueueSize
  bool settled;    // the front was decoded as it stood after a silence (and only peeked)
};

Terminal term;

// Set while this thread is counted in term.users.
thread_local bool inside;

constexpr int kGuarded[5] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP};

ULONG NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ULONG(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

void SetAction(int sig, void (*handler)(int)) {
  struct sigaction a = {};
  a.sa_handler = handler;
  sigemptyset(&a.sa_mask);
  sigaction(sig, &a, nullptr);
}

// A deadly signal arrived in key-by-key mode while it would have ended the
// process unhandled: give the terminal back, then let the signal act. A
// stop signal stops with the terminal given back; key-by-key mode returns
// when the process continues.
void OnSignal(int sig) {
  int err = errno;
  tcsetattr(kFd, TCSANOW, &term.saved);
  SetAction(sig, SIG_DFL);
  if (sig == SIGTSTP) {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGTSTP);
    pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
  }
  raise(sig);  // SIGTSTP: stopped here until continued; others act on return
  if (sig == SIGTSTP) {
    SetAction(SIGTSTP, OnSignal);
    if (term.users > 0) tcsetattr(kFd, TCSANOW, &term.raw);
  }
  errno = err;
}

// Guards only signals that would otherwise act by default.
void Guard(bool on) {
  for (int i = 0; i < 5; ++i) {
    struct sigaction cur;
    sigaction(kGuarded[i], nullptr, &cur);
    bool ours = !(cur.sa_flags & SA_SIGINFO) && cur.sa_handler == OnSignal;
    bool dfl = !(cur.sa_flags & SA_SIGINFO) && cur.sa_handler == SIG_DFL;
    if (on && dfl) SetAction(kGuarded[i], OnSignal);
    if (!on && ours && term.guarded[i]) SetAction(kGuarded[i], SIG_DFL);
    if (on) term.guarded[i] = dfl;
  }
}

void RestoreAtExit() {
  if (term.users > 0) tcsetattr(kFd, TCSANOW, &term.saved);
}

// pre: lock held, term.users == 0. False when handle 0 is no terminal.
bool StartRaw() {
  if (tcgetattr(kFd, &term.saved) != 0) return false;
  term.raw = term.saved;
  term.raw.c_lflag &= ~tcflag_t(ICANON | ECHO | ECHONL | IEXTEN);
  term.raw.c_iflag &= ~tcflag_t(ICRNL | INLCR | IGNCR | ISTRIP | IXON);
  term.raw.c_cc[VMIN] = 0;  // reads never block; poll does the waiting
  term.raw.c_cc[VTIME] = 0;
  if (!term.exitHook) term.exitHook = std::atexit(RestoreAtExit) == 0;
  Guard(true);
  tcsetattr(kFd, TCSANOW, &term.raw);
  return true;
}

APIRET Enter() {
  APIRET rc = NO_ERROR;
  pthread_mutex_lock(&term.lock);
  if (!inside) {
    if (term.users > 0 || StartRaw()) {
      ++term.users;
      inside = true;
    } else {
      rc = ERROR_KBD_DETACHED;
    }
  }
  pthread_mutex_unlock(&term.lock);
  return rc;
}

void Leave() {
  pthread_mutex_lock(&term.lock);
  if (inside && --term.users == 0) {
    tcsetattr(kFd, TCSANOW, &term.saved);
    Guard(false);
  }
  inside = false;
  pthread_mutex_unlock(&term.lock);
}

// ---- the queue -------------------------------------------------------------

int Poll(pollfd* p, int ms) {
  ULONG end = NowMs() + ULONG(ms);
  for (;;) {
    int r = poll(p, 1, ms);
    if (r >= 0 || errno != EINTR) return r;
    if (ms > 0) ms = int(end - NowMs()) > 0 ? int(end - NowMs()) : 0;
  }
}

// Waits up to ms milliseconds (-1: no limit) for bytes and queues them.
// Results: 0 (*got tells whether bytes came), ERROR_KBD_DETACHED when the
// terminal hung up, or the code of a failed read.
APIRET Fill(int ms, bool* got) {
  *got = false;
  pollfd p = {kFd, POLLIN, 0};
  int r = Poll(&p, ms);
  if (r < 0) return LastError();
  if (r == 0) return NO_ERROR;
  pthread_mutex_lock(&term.lock);
  ssize_t n = read(kFd, term.queue + term.count, size_t(kQueueSize - term.count));
  int err = errno;
  if (n > 0) term.count += int(n);
  pthread_mutex_unlock(&term.lock);
  *got = n > 0;
  if (n <= 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return ERROR_KBD_DETACHED;
  if (n < 0 && err != EAGAIN && err != EINTR) return FromErrno(err);
  return NO_ERROR;
}

// Decodes the front of the queue, using up sequences that are no key; take
// removes the keystroke found. False when the queue holds none (yet);
// *partial then tells whether it holds the start of one.
bool Front(bool final, bool take, KeyInfo* key, bool* partial) {
  bool found = false;
  pthread_mutex_lock(&term.lock);
  final = final || term.settled;
  while (!found && term.count > 0) {
    int used = kbd::Decode(term.queue, term.count, final, key, &found);
    if (used == 0) break;
    if (found && !take) {
      term.settled = final;  // a take after this peek gets the same keystroke
      break;
    }
    term.count -= used;
    term.settled = false;
    std::memmove(term.queue, term.queue + used, size_t(term.count));
  }
  *partial = !found && term.count > 0;
  pthread_mutex_unlock(&term.lock);
  if (found) key->time = NowMs();
  else *key = KeyInfo{};
  return found;
}

// The next keystroke (status 0 when none and not wait).
APIRET Next(KeyInfo* key, bool wait, bool take) {
  bool final = false, partial;
  while (!Front(final, take, key, &partial)) {
    bool got;
    APIRET rc = Fill(partial ? kEscapeMs : wait ? -1 : 0, &got);
    if (rc != NO_ERROR) return rc;
    final = !got && partial;
    if (!got && !partial && !wait) break;
  }
  return NO_ERROR;
}

APIRET Serve(KeyInfo* key, bool wait, bool take) {
  APIRET rc = Enter();
  if (rc == NO_ERROR) {
    rc = Next(key, wait, take);
    Leave();
  }
  if (rc != NO_ERROR) *key = KeyInfo{};
  return rc;
}

APIRET CheckArgs(const KeyInfo* key, USHORT hkbd) {
  if (hkbd != 0) return ERROR_KBD_INVALID_HANDLE;
  return key == nullptr ? ERROR_INVALID_PARAMETER : NO_ERROR;
}

}  // namespace

APIRET KbdCharIn(KeyInfo* key, USHORT wait, USHORT hkbd) {
  APIRET rc = CheckArgs(key, hkbd);
  if (rc == NO_ERROR && wait > IO_NOWAIT) rc = ERROR_KBD_INVALID_IOWAIT;
  return rc != NO_ERROR ? rc : Serve(key, wait == IO_WAIT, true);
}

APIRET KbdPeek(KeyInfo* key, USHORT hkbd) {
  APIRET rc = CheckArgs(key, hkbd);
  return rc != NO_ERROR ? rc : Serve(key, false, false);
}

APIRET KbdFlushBuffer(USHORT hkbd) {
  if (hkbd != 0) return ERROR_KBD_INVALID_HANDLE;
  if (tcflush(kFd, TCIFLUSH) != 0) return ERROR_KBD_DETACHED;
  pthread_mutex_lock(&term.lock);
  term.count = 0;
  term.settled = false;
  pthread_mutex_unlock(&term.lock);
  return NO_ERROR;
}

}  // namespace os2
