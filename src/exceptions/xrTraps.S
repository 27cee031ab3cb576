// Trap entries that the fault handler resumes a thread in (i386).
//
// The handler edits the interrupted context: the thread continues here on
// its own stack (everything below the stack pointer is free) with the
// arguments in registers. Each entry lays out a frame as if the trap
// routine had been called from the faulting instruction: the argument,
// then the faulting address as the return address; the interrupted EBP
// stays, so the frame-pointer chain goes on through the faulting code.
// The argument is put at a 16-byte boundary, as a C caller would, and the
// direction flag is cleared, as a C caller has it (the handler clears it in
// the context too; ZRT_TRAP_BREAK may be called from anywhere).

        .text

// Calls target(EAX) as if from the address in EDX.
.macro  CALLED_FROM_EDX target
        cld
        andl    $-16, %esp
        subl    $12, %esp
        pushl   %eax
        pushl   %edx
        jmp     \target
.endm

// Entered with EAX = trap number, EDX = faulting address: resets the FPU
// and raises the trap (exc_FaultTrap in xrTraps.cpp).
        .globl  ZRT_TrapFJump
        .globl  exc_TrapFJump
        .hidden exc_TrapFJump
        .type   ZRT_TrapFJump, @function
        .p2align 4
ZRT_TrapFJump:
exc_TrapFJump:
        CALLED_FROM_EDX exc_FaultTrap
        .size   ZRT_TrapFJump, .-ZRT_TrapFJump

// Entered with EAX = a source whose exception a break handler raised, EDX =
// the interrupted instruction: raises it there (exc_Redispatch).
        .globl  exc_RaiseJump
        .hidden exc_RaiseJump
        .type   exc_RaiseJump, @function
        .p2align 4
exc_RaiseJump:
        CALLED_FROM_EDX exc_Redispatch
        .size   exc_RaiseJump, .-exc_RaiseJump

// void ZRT_TRAP_BREAK(faultAddress, stackPointer): trap 21 on that stack.
// The fault handler enters at exc_BreakJump with EAX = faulting address and
// EDX = stack pointer.
        .globl  ZRT_TRAP_BREAK
        .globl  exc_BreakJump
        .hidden exc_BreakJump
        .type   ZRT_TRAP_BREAK, @function
        .p2align 4
ZRT_TRAP_BREAK:
        movl    4(%esp), %eax
        movl    8(%esp), %edx
exc_BreakJump:
        cld
        movl    %edx, %esp
        andl    $-16, %esp
        subl    $12, %esp
        pushl   $21
        pushl   %eax
        jmp     exc_TrapG
        .size   ZRT_TRAP_BREAK, .-ZRT_TRAP_BREAK

        .section .note.GNU-stack,"",@progbits
