// The kernel's jump routines (i386, cdecl).
//
// Jump buffer (ZRT_JmpBuf), 12 words:
//    0 ebx   4 ecx   8 edx  12 esi  16 edi  20 ebp
//   24 return address of the ZRT_setjmp call
//   28 stack pointer once the caller has removed the argument (entry esp + 8)
//   32 cs, ds   36 es, fs   40 gs, ss   (16 bits each)
//   44 exception-registration head: 0, Linux has no such chain
// The selectors are saved for whoever reads the buffer (the collector scans
// a suspended coroutine's copy); the flat model never changes them within
// a process, so ZRT_longjmp leaves them alone.

        .text

// int32_t ZRT_setjmp(ZRT_JmpBuf* buffer): 0 now, later the value resumed with.
        .globl  ZRT_setjmp
        .type   ZRT_setjmp, @function
        .p2align 4
ZRT_setjmp:
        movl    4(%esp), %eax
        movl    %ebx, 0(%eax)
        movl    %ecx, 4(%eax)
        movl    %edx, 8(%eax)
        movl    %esi, 12(%eax)
        movl    %edi, 16(%eax)
        movl    %ebp, 20(%eax)
        movl    (%esp), %ecx
        movl    %ecx, 24(%eax)
        leal    8(%esp), %ecx
        movl    %ecx, 28(%eax)
        movw    %cs, 32(%eax)
        movw    %ds, 34(%eax)
        movw    %es, 36(%eax)
        movw    %fs, 38(%eax)
        movw    %gs, 40(%eax)
        movw    %ss, 42(%eax)
        movl    $0, 44(%eax)
        xorl    %eax, %eax
        ret
        .size   ZRT_setjmp, .-ZRT_setjmp

// void ZRT_longjmp(ZRT_JmpBuf* buffer, int32_t value): ZRT_setjmp returns
// value, or 1 for 0, on the stack it was called on, with the buffer's address
// back in its argument slot and the return address above it, the direction
// flag clear (the jump may leave code that had set it, a fault or a break).
// exc_longjmp: the same, for the library's own calls without the PLT.
        .globl  ZRT_longjmp
        .globl  exc_longjmp
        .hidden exc_longjmp
        .type   ZRT_longjmp, @function
        .p2align 4
ZRT_longjmp:
exc_longjmp:
        cld
#ifdef __SANITIZE_ADDRESS__
        // The frames left behind never return: their stack poison must go.
        pushl   %ebp
        movl    %esp, %ebp
        andl    $-16, %esp
        call    1f
1:      popl    %ebx
        addl    $_GLOBAL_OFFSET_TABLE_+(.-1b), %ebx
        call    __asan_handle_no_return@PLT
        movl    %ebp, %esp
        popl    %ebp
#endif
        movl    4(%esp), %ecx
        movl    8(%esp), %eax
        cmpl    $1, %eax
        adcl    $0, %eax
        movl    28(%ecx), %esp
        movl    24(%ecx), %edx
        pushl   %ecx
        pushl   %edx
        movl    0(%ecx), %ebx
        movl    8(%ecx), %edx
        movl    12(%ecx), %esi
        movl    16(%ecx), %edi
        movl    20(%ecx), %ebp
        movl    4(%ecx), %ecx
        ret
        .size   ZRT_longjmp, .-ZRT_longjmp

        .section .note.GNU-stack,"",@progbits
