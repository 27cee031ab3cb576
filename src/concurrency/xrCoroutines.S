// The coroutine switch (i386, cdecl, position independent).
//
// void ZRT_TRANSFER(ZRT_Coroutine** from, ZRT_Coroutine* to)
// void xrCoroutines_Switch(ZRT_Coroutine* current, ZRT_Coroutine* to)
//
// Both save the calling coroutine's context into its jump buffer exactly as
// if their caller had called ZRT_setjmp at that point (same layout; the
// return address and stack pointer are the caller's), so the collector
// reads the buffer like any other and a buffer saved by ZRT_setjmp resumes
// here like one saved here. ECX and EDX, which no caller keeps across a
// call, and the selectors, which never change in a process, are not saved.
//
// Resuming follows ZRT_longjmp's protocol (stack pointer := saved - 4, the
// buffer's address in that slot, EAX := 1) but ends in a jump rather than a
// return: a return's predicted target would always be the other
// coroutine's, a jump's is learnt.
//
// From clearing the new coroutine's stack top and making it current until
// the stack pointer is switched, the thread's current coroutine and its
// stack disagree; a collection must not stop it there, so suspension is
// held (os2::HoldSuspension, done inline on the thread-local block) and
// released on the new stack, where a suspension or a console break that
// arrived meanwhile is taken. Outside the hold a stop may still find some
// callee-saved registers of the current coroutine only in its jump buffer
// (the caller's from their save on, the resumed one's until they are
// loaded); the collector takes the current coroutine's buffer as roots too.
//
// ZRT_TRANSFER is written out here in full, checks included, so that it
// costs little more than a call: it resumes the other coroutine straight in
// its caller. It does not call the interrupt hooks around the switch: this
// platform has no interrupt sources (the hooks do nothing), and two calls
// would make up a third of a transfer. Should interrupts ever reach
// coroutines, ZRT_DisableIpts belongs before the switch and ZRT_EnableIpts
// (unless to's protection is 1) after it, as in IOTRANSFER.
// xrCoroutines_Switch serves the C++ paths (IOTRANSFER): it saves and
// switches only, after its caller has done the checks.

// Offsets fixed in include/qub230m/concurrency.h and platform/threads.h;
// xrCoroutines.cpp asserts them.
#define CO_PROTECTION   0
#define CO_STACKTOP     8
#define CO_MAGIC        24
#define CO_JB           28
#define JB_EBX          0
#define JB_ESI          12
#define JB_EDI          16
#define JB_EBP          20
#define JB_EIP          24
#define JB_ESP          28
#define TH_CURRENT      16
#define TL_HOLD         36
#define TL_PENDING      40
#define TL_DEFERRED     44
#define MAGIC           0x67CA

        .text

// Saves the context of the entry's caller into ecx's jump buffer, all but
// ebx, and sets ecx's stack top; then esi is free. pre: esp is the entry's.
.macro SAVE_CALLER
        movl    %esi, CO_JB+JB_ESI(%ecx)
        movl    %edi, CO_JB+JB_EDI(%ecx)
        movl    %ebp, CO_JB+JB_EBP(%ecx)
        movl    (%esp), %esi
        movl    %esi, CO_JB+JB_EIP(%ecx)
        leal    8(%esp), %esi
        movl    %esi, CO_JB+JB_ESP(%ecx)
        leal    4(%esp), %esi
        movl    %esi, CO_STACKTOP(%ecx)
.endm

// ebx := the global offset table. pre: the caller's ebx is saved.
        .p2align 4
.Lgot:
        movl    (%esp), %ebx
        ret

        .globl  ZRT_TRANSFER
        .type   ZRT_TRANSFER, @function
        .p2align 4
ZRT_TRANSFER:
        pushl   %ebx                            // the caller's, for its context
        call    .Lgot
        addl    $_GLOBAL_OFFSET_TABLE_, %ebx
        movl    _ZN3os211threadLocalE@gotntpoff(%ebx), %ecx
        movl    xosThreads_wordIndex@GOTOFF(%ebx), %eax
        movl    %gs:(%ecx,%eax,4), %eax         // the thread record
        testl   %eax, %eax
        jz      .Lunregistered
        movl    TH_CURRENT(%eax), %ecx          // current
        movl    8(%esp), %edx
        movl    %ecx, (%edx)                    // from := current
        movl    12(%esp), %edx                  // to
        cmpl    %edx, %ecx
        je      .Lsame
        testl   %edx, %edx
        jz      .Lnil
        cmpl    $MAGIC, CO_MAGIC(%ecx)
        jne     .Lbad
        cmpl    $MAGIC, CO_MAGIC(%edx)
        jne     .Lbad
        popl    CO_JB+JB_EBX(%ecx)              // the stack is the entry's again
        SAVE_CALLER
        movl    %eax, %ebp                      // record
        movl    %ecx, %esi                      // current
        movl    %edx, %edi                      // to
        subl    $12, %esp                       // calls below see an aligned stack
        jmp     .Lswitch

// xrCoroutines_Switch(current, to). pre: both records valid.
        .globl  xrCoroutines_Switch
        .hidden xrCoroutines_Switch
        .type   xrCoroutines_Switch, @function
        .p2align 4
xrCoroutines_Switch:
        movl    4(%esp), %ecx
        movl    %ebx, CO_JB+JB_EBX(%ecx)
        SAVE_CALLER
        movl    %ecx, %esi
        movl    8(%esp), %edi
        call    .Lgot
        addl    $_GLOBAL_OFFSET_TABLE_, %ebx
        movl    _ZN3os211threadLocalE@gotntpoff(%ebx), %ecx
        movl    xosThreads_wordIndex@GOTOFF(%ebx), %eax
        movl    %gs:(%ecx,%eax,4), %ebp         // the thread record
        subl    $12, %esp
        jmp     .Lswitch

// esi = current (context saved), edi = to, ebp = the thread record;
// ebx = GOT; the stack is aligned.
.Lswitch:
        movl    _ZN3os211threadLocalE@gotntpoff(%ebx), %ecx
        addl    $1, %gs:TL_HOLD(%ecx)
#ifdef __SANITIZE_ADDRESS__
        movl    %edi, 4(%esp)                   // the sanitizer's fiber switch lies
        movl    %esi, (%esp)                    // inside the hold: a break raised
        call    xrCoroutines_Leaving@PLT        // between its halves would break it
#endif
        movl    $0, CO_STACKTOP(%edi)           // to runs: no stack top
        movl    %edi, TH_CURRENT(%ebp)          // current := to
        leal    CO_JB(%edi), %edx
        movl    JB_ESP(%edx), %esp              // on to's stack from here
        movl    %edx, -4(%esp)
        subl    $4, %esp
#ifdef __SANITIZE_ADDRESS__
        pushl   %ebp
        movl    %esp, %ebp
        andl    $-16, %esp
        call    xrCoroutines_Arrived@PLT
        movl    %ebp, %esp
        popl    %ebp
        leal    CO_JB(%edi), %edx
        movl    _ZN3os211threadLocalE@gotntpoff(%ebx), %ecx
#endif
        subl    $1, %gs:TL_HOLD(%ecx)
        jnz     .Lresume
        movl    %gs:TL_PENDING(%ecx), %eax
        orl     %gs:TL_DEFERRED(%ecx), %eax
        jnz     .Lpending
.Lresume:
        movl    JB_EBX(%edx), %ebx
        movl    JB_ESI(%edx), %esi
        movl    JB_EDI(%edx), %edi
        movl    JB_EBP(%edx), %ebp
        movl    $1, %eax
        jmp     *JB_EIP(%edx)

// A suspension or a console break arrived during the hold: stop here, or
// take the break, on the new stack (as if it had come just after the
// resumed coroutine's own transfer returned).
.Lpending:
        pushl   %ebp
        movl    %esp, %ebp
        andl    $-16, %esp
        call    _ZN3os217StopPendingThreadEv@PLT
        movl    %ebp, %esp
        popl    %ebp
        leal    CO_JB(%edi), %edx
        jmp     .Lresume

.Lsame:
        popl    %ebx
        ret

// Traps raised for the caller; ZRT_TRAP_F never returns.
.Lunregistered:
        movl    $19, %eax
        jmp     .Ltrap
.Lnil:
        movl    $3, %eax
        jmp     .Ltrap
.Lbad:
        movl    $13, %eax
.Ltrap:
        subl    $4, %esp                        // below it: the caller's ebx
        pushl   %eax
        call    ZRT_TRAP_F@PLT
        .size   ZRT_TRANSFER, .-ZRT_TRANSFER

        .section .note.GNU-stack,"",@progbits
