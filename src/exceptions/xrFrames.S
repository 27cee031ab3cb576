// The kernel's jump routines and the frame protocol's common paths (i386,
// cdecl, position independent).
//
// Jump buffer (ZRT_JmpBuf), 12 words:
//    0 ebx  12 esi  16 edi  20 ebp
//    4 ecx   8 edx: not saved (left as they were); no caller keeps anything
//      in them across the call, so they hold no reference either
//   24 return address of the ZRT_setjmp call
//   28 stack pointer once the caller has removed the argument (entry esp + 8)
//   32..43 the segment selectors: not saved. The flat model never changes
//      them within a process, so ZRT_longjmp has nothing to restore there.
//   44 exception-registration head: 0, Linux has no such chain
// Only what resuming needs is saved, as the coroutine switch does.
//
// ZRT_XInitHandler, ZRT_XOFF, ZRT_XON and ZRT_XREMOVE are written out here
// because compiled code calls them around every protected statement; what
// they do is xrFrames.cpp's (see there). Each reads the running coroutine
// from the thread layer's initial-exec block (thread word -> thread record
// -> current coroutine) and takes the PC for it by a call to the next
// instruction, which costs no return prediction. ZRT_XREMOVE unlinks a frame
// that holds no exception itself and leaves every other case (a held or
// passed-on exception, an empty chain) to exc_RemoveHolding.

// Each routine starts a 64-byte line, so that what it costs does not change
// with where the linker puts it. Each carries its unwind rules (CFI), so that
// debuggers and the sanitizers' stack traces find the caller at every
// instruction; once ZRT_longjmp has left the caller's stack there is none.

// Offsets fixed in include/qub230m/frames.h and concurrency.h and
// platform/threads.h; xrFrames.cpp asserts them.
#define FR_STATE        0
#define FR_SOURCE       2
#define FR_NEXT         6
#define FR_FILLED       38              // the jump buffer's stack-pointer word
#define TH_CURRENT      16
#define CO_FRAMES       76
#define STATE_OFF       2
#define STATE_ON        3

        .text

// int32_t ZRT_setjmp(ZRT_JmpBuf* buffer): 0 now, later the value resumed with.
// The stack-pointer word is written last: from then on the frame around the
// buffer takes exceptions.
        .globl  ZRT_setjmp
        .type   ZRT_setjmp, @function
        .p2align 6
ZRT_setjmp:
        .cfi_startproc
        movl    4(%esp), %eax
        movl    %ebx, 0(%eax)
        movl    %esi, 12(%eax)
        movl    %edi, 16(%eax)
        movl    %ebp, 20(%eax)
        movl    (%esp), %ecx
        movl    %ecx, 24(%eax)
        movl    $0, 44(%eax)
        leal    8(%esp), %ecx
        movl    %ecx, 28(%eax)
        xorl    %eax, %eax
        ret
        .cfi_endproc
        .size   ZRT_setjmp, .-ZRT_setjmp

// void ZRT_longjmp(ZRT_JmpBuf* buffer, int32_t value): ZRT_setjmp returns
// value, or 1 for 0, on the stack it was called on, with the buffer's address
// back in its argument slot, the direction flag clear (the jump may leave
// code that had set it, a fault or a break). It ends in a jump to the saved
// return address rather than a return: a return's predicted target is the
// caller of ZRT_longjmp, never right, a jump's is learnt.
// exc_longjmp: the same, for the library's own calls without the PLT.
        .globl  ZRT_longjmp
        .globl  exc_longjmp
        .hidden exc_longjmp
        .type   ZRT_longjmp, @function
        .p2align 6
ZRT_longjmp:
exc_longjmp:
        .cfi_startproc
        cld
#ifdef __SANITIZE_ADDRESS__
        // The frames left behind never return: their stack poison must go.
        pushl   %ebp
        .cfi_adjust_cfa_offset 4
        .cfi_rel_offset %ebp, 0
        movl    %esp, %ebp
        .cfi_def_cfa_register %ebp
        andl    $-16, %esp
        call    1f
1:      popl    %ebx
        addl    $_GLOBAL_OFFSET_TABLE_+(.-1b), %ebx
        call    __asan_handle_no_return@PLT
        movl    %ebp, %esp
        .cfi_def_cfa_register %esp
        popl    %ebp
        .cfi_adjust_cfa_offset -4
        .cfi_restore %ebp
#endif
        movl    4(%esp), %edx
        movl    8(%esp), %eax
        cmpl    $1, %eax
        adcl    $0, %eax
        movl    28(%edx), %esp
        .cfi_undefined %eip
        movl    0(%edx), %ebx
        movl    12(%edx), %esi
        movl    16(%edx), %edi
        movl    20(%edx), %ebp
        pushl   %edx
        jmp     *24(%edx)
        .cfi_endproc
        .size   ZRT_longjmp, .-ZRT_longjmp

// EDX := the running coroutine; to \none when there is none (before kernel
// start-up, on a thread never registered). Uses ECX.
.macro CURRENT none
        call    1f
1:      .cfi_adjust_cfa_offset 4
        popl    %ecx
        .cfi_adjust_cfa_offset -4
        addl    $_GLOBAL_OFFSET_TABLE_+(.-1b), %ecx
        movl    xosThreads_wordIndex@GOTOFF(%ecx), %edx
        movl    _ZN3os211threadLocalE@gotntpoff(%ecx), %ecx
        movl    %gs:(%ecx,%edx,4), %edx         // the thread record
        testl   %edx, %edx
        jz      \none
        movl    TH_CURRENT(%edx), %edx
        testl   %edx, %edx
        jz      \none
.endm

// void ZRT_XInitHandler(ZRT_Frame* frame): armed, no source, buffer not
// filled, linked at the head. The frame is whole before it is linked (a
// break may come at any instruction).
        .globl  ZRT_XInitHandler
        .type   ZRT_XInitHandler, @function
        .p2align 6
ZRT_XInitHandler:
        .cfi_startproc
        CURRENT .Linit_alone
        movl    4(%esp), %eax
        xorl    %ecx, %ecx
        movw    %cx, FR_STATE(%eax)
        movl    %ecx, FR_SOURCE(%eax)
        movl    %ecx, FR_FILLED(%eax)
        movl    CO_FRAMES(%edx), %ecx
        movl    %ecx, FR_NEXT(%eax)
        movl    %eax, CO_FRAMES(%edx)
        ret
.Linit_alone:                           // no coroutine: the frame stays unlinked
        movl    4(%esp), %eax
        xorl    %ecx, %ecx
        movw    %cx, FR_STATE(%eax)
        movl    %ecx, FR_SOURCE(%eax)
        movl    %ecx, FR_FILLED(%eax)
        movl    %ecx, FR_NEXT(%eax)
        ret
        .cfi_endproc
        .size   ZRT_XInitHandler, .-ZRT_XInitHandler

// void ZRT_XOFF(void), void ZRT_XON(void): the head frame's state; nothing
// without one.
.macro SET_STATE state
        .cfi_startproc
        CURRENT 2f
        movl    CO_FRAMES(%edx), %edx
        testl   %edx, %edx
        jz      2f
        movw    $\state, FR_STATE(%edx)
2:      ret
        .cfi_endproc
.endm

        .globl  ZRT_XOFF
        .type   ZRT_XOFF, @function
        .p2align 6
ZRT_XOFF:
        SET_STATE STATE_OFF
        .size   ZRT_XOFF, .-ZRT_XOFF

        .globl  ZRT_XON
        .type   ZRT_XON, @function
        .p2align 6
ZRT_XON:
        SET_STATE STATE_ON
        .size   ZRT_XON, .-ZRT_XON

// void ZRT_XREMOVE(void): a head frame that holds no exception is unlinked
// by one store, which a break cannot split; any other (or none) goes to
// exc_RemoveHolding with EAX = the head frame, EDX = the coroutine.
        .globl  ZRT_XREMOVE
        .type   ZRT_XREMOVE, @function
        .p2align 6
ZRT_XREMOVE:
        .cfi_startproc
        CURRENT .Lremove_alone
        movl    CO_FRAMES(%edx), %eax
        testl   %eax, %eax
        jz      exc_RemoveHolding               // trap 19
        cmpl    $0, FR_SOURCE(%eax)
        jne     exc_RemoveHolding
        movl    FR_NEXT(%eax), %ecx
        movl    %ecx, CO_FRAMES(%edx)
.Lremove_alone:
        ret
        .cfi_endproc
        .size   ZRT_XREMOVE, .-ZRT_XREMOVE

        .section .note.GNU-stack,"",@progbits
