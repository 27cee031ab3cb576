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

namespace {

constexpr char kUnhandled[] = "#RTS: unhandled exception #";
constexpr uint32_t kMessageSize = sizeof(ZRT_Source::message);
constexpr uint32_t kReportSize = sizeof(ZRT_Coroutine::lastReport);

// Gives back the lock count that f holds, if any. pre: Enter.
void GiveBack(ZRT_Frame* f) {
  ZRT_Source* s = f->source;
  if (s == nullptr) return;
  f->source = nullptr;  // first: a failing release must not release twice
  if (!exc::Unlock(s)) exc_TrapF(ZRT_TRAP_INTERNAL);
}

// f can take the exception being raised: armed, its jump buffer filled.
bool Takes(const ZRT_Frame* f) { return f->state == ZRT_FRAME_ARMED && f->jmpbuf.esp != 0; }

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

// Removes head frame f, which holds an exception: passes it on (an "on"
// frame) or gives its count back. Out of line, so that the usual removal
// saves no registers.
__attribute__((noinline)) void RemoveHolding(ZRT_Coroutine* c, ZRT_Frame* f) {
  exc::Enter();
  c->frameHead = f->next;
  if (f->state == ZRT_FRAME_ON) exc::Dispatch(f->source);
  GiveBack(f);
  exc::Leave();
}

ZRT_Frame* Head() {
  ZRT_Coroutine* c = exc::Current();
  return c != nullptr ? c->frameHead : nullptr;
}

}  // namespace

namespace exc {

__thread ThreadState threadState;

void Dispatch(ZRT_Source* s) {
  ZRT_Coroutine* c = exc::Current();
  if (c != nullptr) {
    ZRT_Frame* f;
    while ((f = c->frameHead) != nullptr && !Takes(f)) {
      c->frameHead = f->next;
      GiveBack(f);
    }
    if (f != nullptr) {
      f->source = s;
      f->state = ZRT_FRAME_HANDLING;
      Leave();
      exc_longjmp(&f->jmpbuf, 2);
    }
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

void ZRT_XInitHandler(ZRT_Frame* frame) {
  ZRT_Coroutine* c = exc::Current();
  frame->state = ZRT_FRAME_ARMED;
  frame->source = nullptr;
  frame->jmpbuf.esp = 0;  // not filled yet (Takes)
  if (c == nullptr) {
    frame->next = nullptr;
    return;
  }
  frame->next = c->frameHead;
  std::atomic_signal_fence(std::memory_order_release);  // a break sees the frame whole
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
  if (f == nullptr) exc_TrapF(ZRT_TRAP_INTERNAL);
  exc::Enter();
  f->state = ZRT_FRAME_ARMED;
  GiveBack(f);
  exc::Leave();
  exc_longjmp(&f->jmpbuf, 1);
}

// An "on" frame passes its exception, lock count included, to the enclosing
// context; any other frame ends what it holds. A frame that holds no
// exception (the usual case; also ZRT_XON outside a handler) is unlinked by
// one store, which a break cannot split.
void ZRT_XREMOVE(void) {
  ZRT_Coroutine* c = exc::Current();
  if (c == nullptr) return;
  ZRT_Frame* f = c->frameHead;
  if (f == nullptr) exc_TrapF(ZRT_TRAP_INTERNAL);
  if (f->source != nullptr) return RemoveHolding(c, f);
  c->frameHead = f->next;
}

}  // extern "C"
