// xrFrames: exception frames and the dispatcher.
//
// Each coroutine record holds the head of its own chain of exception frames;
// a frame lives in the stack frame of the procedure that protects itself and
// links to the frame that was the head before it. Only the thread running
// the coroutine touches the chain, so nothing here is locked. The entries
// that compiled code calls around every protected statement (linking, off,
// on, and removal of a frame that holds no exception) are in xrFrames.S;
// everything else is here.
//
// Raising is a jump: the dispatcher drops every frame at the head that is
// not armed, marks the first armed one handling and resumes its ZRT_setjmp
// with 2. Invariant: a frame's source is not NIL exactly while the frame
// holds one count of that source's (re-entrant) lock, taken by the raiser
// and handed from frame to frame as the exception travels. The count is
// given back when the frame is removed without passing the exception on,
// when the handler retries, and when a later raise passes over the frame.
// Wherever a count is in transit (between a raiser's lock and the frame,
// between a frame and its release) the thread is marked busy, so that a
// console break waits until the count has arrived (exc::Enter, handler.h).
//
// A frame takes exceptions only once its jump buffer is filled: it is linked
// (ZRT_XInitHandler) before ZRT_setjmp runs, and a break or a stack overflow
// can come in between. The buffer's saved stack pointer is 0 until then;
// ZRT_setjmp writes it after everything ZRT_longjmp restores.
//
// Before kernel start-up there is no current coroutine and so no frame:
// frames are not linked and every exception goes unhandled.
#include <cstring>

#include "exceptions/handler.h"
#include "platform/faults.h"
#include "qub230m/concurrency.h"
#include "qub230m/kernel.h"

// The offsets xrFrames.S uses.
static_assert(offsetof(ZRT_Frame, state) == 0 && offsetof(ZRT_Frame, source) == 2 &&
                  offsetof(ZRT_Frame, next) == 6 && offsetof(ZRT_Frame, jmpbuf.esp) == 38,
              "frame offsets in xrFrames.S");
static_assert(offsetof(ZRT_Thread, current) == 16 && offsetof(ZRT_Coroutine, frameHead) == 76 &&
                  offsetof(os2::ThreadLocal, words) == 0,
              "thread and coroutine offsets in xrFrames.S");
static_assert(ZRT_FRAME_ARMED == 0 && ZRT_FRAME_OFF == 2 && ZRT_FRAME_ON == 3,
              "frame states in xrFrames.S");

namespace {

constexpr char kUnhandled[] = "#RTS: unhandled exception #";
constexpr uint32_t kMessageSize = sizeof(ZRT_Source::message);
constexpr uint32_t kReportSize = sizeof(ZRT_Coroutine::lastReport);

// Gives back the lock count that f holds, if any. pre: Enter.
__attribute__((always_inline)) inline void GiveBack(ZRT_Frame* f) {
  ZRT_Source* s = f->source;
  if (s == nullptr) return;
  f->source = nullptr;  // first: a failing release must not release twice
  if (!exc::Unlock(s)) exc_TrapF(ZRT_TRAP_INTERNAL);
}

// "#RTS: unhandled exception #" number [": " message] into out; returns its length.
uint32_t UnhandledText(const ZRT_Source* s, char* out) {
  uint32_t n = sizeof kUnhandled - 1;
  std::memcpy(out, kUnhandled, n);
  ZRT_DecToStr(out, &n, s->number);
  uint32_t length = static_cast<uint32_t>(strnlen(s->message, kMessageSize));
  if (length != 0) {
    out[n++] = ':';
    out[n++] = ' ';
    std::memcpy(out + n, s->message, length);
    n += length;
  }
  return n;
}

// Report on standard output and in the coroutine's last-report buffer, then
// the call history, then the end of the program. The source stays locked.
// Breaks wait until the report is written; termination can be interrupted.
[[noreturn]] void Report(ZRT_Source* s, ZRT_Coroutine* c) {
  char text[sizeof kUnhandled + 10 + 2 + kMessageSize + 2];
  uint32_t n = UnhandledText(s, text);
  if (c != nullptr) {
    uint32_t kept = n < kReportSize - 1 ? n : kReportSize - 1;
    std::memcpy(c->lastReport, text, kept);
    c->lastReport[kept] = 0;
  }
  text[n++] = '\r';
  text[n++] = '\n';
  ZRT_StdOut(text, n);
  // An exception raised by the history writer is reported without it.
  bool nested = exc::threadState.reporting;
  exc::threadState.reporting = true;
  if (!nested) ZRT_show_history();
  os2::threadLocal.deferredBreak = 0;  // the program is ending as it asked
  exc::threadState.busy = 0;
  ZRT_ABORT();
}

ZRT_Frame* Head() {
  ZRT_Coroutine* c = exc::Current();
  return c != nullptr ? c->frameHead : nullptr;
}

}  // namespace

namespace exc {

__thread ThreadState threadState;

void DispatchAll(ZRT_Source* s) {
  ZRT_Coroutine* c = exc::Current();
  if (c != nullptr) {
    ZRT_Frame* f;
    while ((f = c->frameHead) != nullptr && !Takes(f)) {
      c->frameHead = f->next;
      GiveBack(f);
    }
    if (f != nullptr) Deliver(f, s);
  }
  Report(s, c);
}

void Unhandled(ZRT_Source* s) { Report(s, exc::Current()); }

ZRT_Source* CurrentSource() {
  ZRT_Frame* f = Head();
  return f != nullptr && f->state == ZRT_FRAME_HANDLING ? f->source : nullptr;
}

bool Protect(ZRT_PROC proc, bool (*passOn)()) {
  ZRT_Frame frame;
  ZRT_XInitHandler(&frame);
  int32_t r = ZRT_setjmp(&frame.jmpbuf);
  if (r < 2) {
    proc();
    ZRT_XOFF();
  } else if (passOn != nullptr && passOn()) {
    ZRT_XON();
  }
  ZRT_XREMOVE();
  return r >= 2;
}

}  // namespace exc

extern "C" {

// pre: the head frame is the one whose handler runs.
void ZRT_XRETRY(void) {
  ZRT_Frame* f = Head();
  if (f == nullptr) exc_TrapF(ZRT_TRAP_INTERNAL);
  exc::Enter();
  f->state = ZRT_FRAME_ARMED;
  GiveBack(f);
  exc::Leave();
  exc_longjmp(&f->jmpbuf, 1);
}

// ZRT_XREMOVE for what xrFrames.S leaves: head frame f of coroutine c holds
// an exception, or there is none (trap 19). An "on" frame passes its
// exception, lock count included, to the enclosing context; any other ends
// it. Entered by a jump from ZRT_XREMOVE, so its return address is
// ZRT_XREMOVE's caller's.
void exc_RemoveHolding(ZRT_Frame* f, ZRT_Coroutine* c) {
  if (f == nullptr) exc_TrapF(ZRT_TRAP_INTERNAL);
  exc::Enter();
  c->frameHead = f->next;
  if (f->state == ZRT_FRAME_ON) exc::Dispatch(f->source);
  GiveBack(f);
  exc::Leave();
}

}  // extern "C"
