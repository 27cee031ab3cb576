// Processor faults and console breaks, reported as OS/2 exceptions.
//
// Linux delivers faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL) and console breaks
// (SIGINT for Ctrl-C, SIGQUIT for Ctrl-Break, that is Ctrl-\) as signals. The
// layer's signal handler describes each one as OS/2 does, with an exception
// report and a context record of the interrupted thread, and hands both to
// the process's exception handler. When the handler answers
// XCPT_CONTINUE_EXECUTION, the thread resumes in the context as the handler
// left it (registers and x87 environment); XCPT_CONTINUE_SEARCH leaves the
// event to the system, which ends the process with the signal. A handler
// that moves the thread elsewhere (a new EIP) while it sleeps in one of the
// layer's waits ends that wait: the wait's registration is undone first
// (BreakableWait, platform/threads.h).
//
// Every thread that takes faults has a signal stack of its own, so that a
// fault on an exhausted stack can still be handled. An overflow of the
// thread's own stack has no room left for anything the thread would resume
// in; such a thread resumes at the top of its signal stack instead.
#pragma once
#include "platform/os2.h"

namespace os2 {

// Exception numbers.
enum : ULONG {
  XCPT_ACCESS_VIOLATION = 0xC0000005,
  XCPT_ILLEGAL_INSTRUCTION = 0xC000001C,
  XCPT_ARRAY_BOUNDS_EXCEEDED = 0xC0000093,
  XCPT_FLOAT_DENORMAL_OPERAND = 0xC0000094,
  XCPT_FLOAT_DIVIDE_BY_ZERO = 0xC0000095,
  XCPT_FLOAT_INEXACT_RESULT = 0xC0000096,
  XCPT_FLOAT_INVALID_OPERATION = 0xC0000097,
  XCPT_FLOAT_OVERFLOW = 0xC0000098,
  XCPT_FLOAT_STACK_CHECK = 0xC0000099,
  XCPT_FLOAT_UNDERFLOW = 0xC000009A,
  XCPT_INTEGER_DIVIDE_BY_ZERO = 0xC000009B,
  XCPT_INTEGER_OVERFLOW = 0xC000009C,
  XCPT_SIGNAL = 0xC0010003,
};

// XCPT_SIGNAL: the signal, in info[0].
enum : ULONG { XCPT_SIGNAL_INTR = 1, XCPT_SIGNAL_BREAK = 4 };
// XCPT_ACCESS_VIOLATION: the kind of access, in info[0]; the address in info[1].
enum : ULONG { XCPT_UNKNOWN_ACCESS = 0, XCPT_READ_ACCESS = 1, XCPT_WRITE_ACCESS = 2 };

// Handler results.
enum : ULONG { XCPT_CONTINUE_SEARCH = 0, XCPT_CONTINUE_EXECUTION = 0xFFFFFFFF };

// Parts of a context record that are valid.
enum : ULONG {
  CONTEXT_CONTROL = 1,         // ebp, eip, cs, eflags, esp, ss
  CONTEXT_INTEGER = 2,         // edi, esi, eax, ebx, ecx, edx
  CONTEXT_SEGMENTS = 4,        // gs, fs, es, ds
  CONTEXT_FLOATING_POINT = 8,  // the x87 environment
};

struct ExceptionReport {
  ULONG number;          // XCPT_...
  ULONG address;         // instruction address of the interrupted code
  ULONG parameterCount;  // valid words of info
  ULONG info[4];
};

// The interrupted thread's state. A handler that answers
// XCPT_CONTINUE_EXECUTION may change the general registers, eip, esp, eflags
// and the x87 environment; the selectors are read-only.
struct ContextRecord {
  ULONG flags;  // CONTEXT_...
  // x87 environment as FNSTENV stores it: control, status and tag word,
  // instruction offset and selector, operand offset and selector.
  ULONG fpuControl, fpuStatus, fpuTag, fpuIp, fpuCs, fpuData, fpuDs;
  ULONG gs, fs, es, ds;
  ULONG edi, esi, eax, ebx, ecx, edx;
  ULONG ebp, eip, cs, eflags, esp, ss;
};

using ExceptionHandler = ULONG (*)(ExceptionReport* report, ContextRecord* context);

// Makes handler the process's exception handler (one for every thread) and
// readies the calling thread for it: its signal stack, released when the
// thread ends. A second call on the same thread only replaces the handler.
// Results: 0, 8 (no memory for the signal stack), 87 (handler is NIL).
APIRET DosSetExceptionHandler(ExceptionHandler handler);

// on = 1: console breaks reach the exception handler as XCPT_SIGNAL
// (SIGINT as XCPT_SIGNAL_INTR, SIGQUIT as XCPT_SIGNAL_BREAK); on = 0: they
// get the system's treatment again. *times (when not NIL) receives the number
// of calls with 1 not yet undone by a call with 0. Results: 0, 87.
APIRET DosSetSignalExceptionFocus(BOOL32 on, ULONG* times);

// Sends the console break signal (XCPT_SIGNAL_INTR or XCPT_SIGNAL_BREAK)
// to the calling thread again: for an exception handler that put a break
// off. It reaches the handler as soon as the thread's signal mask allows,
// from inside this call when nothing blocks it. Results: 0, 87.
APIRET RaiseSignalException(ULONG signal);

// TRUE when address lies on the calling thread's signal stack.
bool OnSignalStack(const void* address);

}  // namespace os2
