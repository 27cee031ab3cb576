// xrFrames: exception frames and the dispatcher.
//
// Each coroutine record holds the head of its own chain of exception frames;
// a frame lives in the stack frame of the procedure that protects itself and
// links to the frame that was the head before it. Only the thread running
// the coroutine touches the chain, so nothing here is locked.
//
// Raising is a jump: the dispatcher drops every frame at the head that is
// not armed, marks the first armed one handling and resumes its ZRT_setjmp
// with 2. Invariant: a frame's source is not NIL exactly while the frame
// holds one count of that source's (re-entrant) lock, taken by the raiser
// and handed from frame to frame as the exception travels. The count is
// given back when the frame is removed without passing the exception on,
// when the handler retries, and when a later raise passes over the frame.
//
// Before kernel start-up there is no current coroutine and so no frame:
// frames are not linked and every exception goes unhandled.
#include <cstring>

#include "exceptions/handler.h"
#include "qub230m/concurrency.h"
#include "qub230m/kernel.h"

namespace {

constexpr char kUnhandled[] = "#RTS: unhandled exception #";
constexpr uint32_t kMessageSize = sizeof(ZRT_Source::message);
constexpr uint32_t kReportSize = sizeof(ZRT_Coroutine::lastReport);

bool reporting;  // an unhandled exception is being reported

// Gives back the lock count that f holds, if any.
void GiveBack(ZRT_Frame* f) {
  ZRT_Source* s = f->source;
  if (s == nullptr) return;
  f->source = nullptr;  // first: a failing release must not release twice
  exc::Unlock(s);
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
[[noreturn]] void Unhandled(ZRT_Source* s, ZRT_Coroutine* c) {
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
  bool nested = reporting;
  reporting = true;
  if (!nested) ZRT_show_history();
  ZRT_ABORT();
}

ZRT_Frame* Head() {
  ZRT_Coroutine* c = exc::Current();
  return c != nullptr ? c->frameHead : nullptr;
}

}  // namespace

namespace exc {

void Dispatch(ZRT_Source* s) {
  ZRT_Coroutine* c = exc::Current();
  if (c != nullptr) {
    ZRT_Frame* f;
    while ((f = c->frameHead) != nullptr && f->state != ZRT_FRAME_ARMED) {
      c->frameHead = f->next;
      GiveBack(f);
    }
    if (f != nullptr) {
      f->source = s;
      f->state = ZRT_FRAME_HANDLING;
      ZRT_longjmp(&f->jmpbuf, 2);
    }
  }
  Unhandled(s, c);
}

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

void ZRT_XInitHandler(ZRT_Frame* frame) {
  ZRT_Coroutine* c = exc::Current();
  frame->state = ZRT_FRAME_ARMED;
  frame->source = nullptr;
  frame->next = nullptr;
  if (c == nullptr) return;
  frame->next = c->frameHead;
  c->frameHead = frame;
}

void ZRT_XOFF(void) {
  if (ZRT_Frame* f = Head()) f->state = ZRT_FRAME_OFF;
}

void ZRT_XON(void) {
  if (ZRT_Frame* f = Head()) f->state = ZRT_FRAME_ON;
}

// pre: the head frame is the one whose handler runs.
void ZRT_XRETRY(void) {
  ZRT_Frame* f = Head();
  if (f == nullptr) ZRT_TRAP_F(ZRT_TRAP_INTERNAL);
  f->state = ZRT_FRAME_ARMED;
  GiveBack(f);
  ZRT_longjmp(&f->jmpbuf, 1);
}

// An "on" frame passes its exception, lock count included, to the enclosing
// context; any other frame ends what it holds. An "on" frame that holds no
// exception (ZRT_XON outside a handler) has nothing to pass on.
void ZRT_XREMOVE(void) {
  ZRT_Coroutine* c = exc::Current();
  if (c == nullptr) return;
  ZRT_Frame* f = c->frameHead;
  if (f == nullptr) ZRT_TRAP_F(ZRT_TRAP_INTERNAL);
  c->frameHead = f->next;
  if (f->state == ZRT_FRAME_ON && f->source != nullptr) exc::Dispatch(f->source);
  GiveBack(f);
}

}  // extern "C"
