// The block heap's allocation of a traced object of a fixed-size class, in
// its common case (i386, cdecl, position independent): what xrMM.cpp does
// for it, with the heap entered through its bias and the part taken as
// AllocFixed takes it, written out so that it runs without a frame and with
// its state in registers; ZRT_NEW calls nothing else as often.
//
// void xrMM_NewSmall(ZRT_TypeDesc* td, ZRT_ADDRESS* p, uint32_t size,
//                    ZRT_BOOLEAN sys), pre: 1 <= size <= 80.
// The common case: td has its magic, sys is FALSE, the heap exists, the
// calling thread owns the heap's bias and holds no level of it yet, the bias
// is not being revoked, and the first block of the class's free ring (not
// its sentinel, whose magic is 0) has a first free part that is not its
// last. Anything else goes, with the arguments as they came, to
//   xrMM_NewSmallSlow     before the heap is entered (it raises assertion
//                         100 for a bad descriptor, trap 18 without a heap),
//   xrMM_NewSmallRevoked  once the bias was entered and found being revoked,
//   xrMM_NewSmallBiased   with the bias's level held (a new block, the
//                         block's last part, a damaged block, a collection).
// The common case, in the order xrMM.cpp keeps:
//   enter: hold += BIASED_LEVEL; inside := 1; revoking? (EnterBiased)
//   take:  b := ring.next; h := b.freeList; b.freeList := h.next (prefetched);
//          b.free -= part size
//   make:  data cleared unless td = zrt_td_null; type word; info word;
//          ZRT_usedmem += size; ZRT_objects += 1; a size below the class's
//          largest makes the block undescribed (heap::Undescribed)
//   store: *p := data, before the heap is left: with automatic collection
//          off, or on a thread the collector does not stop, *p may be the
//          object's only root (p was probed on the way in: a wild p faults
//          before the heap is entered)
//   leave: inside := 0; hold -= BIASED_LEVEL; a suspension or break that
//          waited for the hold is taken (os2::StopPendingThread).
// The plain stores and loads of `inside` and `revoking` are what xrMM.cpp's
// atomics compile to on this processor; the bias's revoker orders them with
// its barrier on every thread (os2::FenceOtherThreads).

// Offsets fixed in include/qub230m/memory.h and platform/threads.h;
// xrMM.cpp asserts them.
#define TD_MAGIC        108
#define TD_MAGIC_VALUE  0x93678150
#define BK_NEXT         4
#define BK_FREE         19
#define BK_FREE_LIST    23
#define BK_MAGIC        27
#define BK_BYTES        31              // a ring sentinel's size
#define BK_MAGIC_VALUE  0x12345678
#define TL_HOLD         36
#define TL_PENDING      40
#define TL_DEFERRED     44
#define BIASED_LEVEL    0x10000

// Arguments once EBX, ESI and EDI are saved.
#define ARG_TD          16(%esp)
#define ARG_P           20(%esp)
#define ARG_SIZE        24(%esp)

        .text

.macro RESTORE
        popl    %edi
        .cfi_adjust_cfa_offset -4
        .cfi_restore %edi
        popl    %esi
        .cfi_adjust_cfa_offset -4
        .cfi_restore %esi
        popl    %ebx
        .cfi_adjust_cfa_offset -4
        .cfi_restore %ebx
.endm

        .globl  xrMM_NewSmall
        .hidden xrMM_NewSmall
        .type   xrMM_NewSmall, @function
        .p2align 6
xrMM_NewSmall:
        .cfi_startproc
        movl    4(%esp), %ecx
        testl   %ecx, %ecx
        jz      xrMM_NewSmallSlow
        cmpl    $TD_MAGIC_VALUE, TD_MAGIC(%ecx)
        jne     xrMM_NewSmallSlow
        cmpb    $0, 16(%esp)
        jne     xrMM_NewSmallSlow
        movl    8(%esp), %eax
        orl     $0, (%eax)                      // probe p (heap::ProbeTarget)
        pushl   %ebx
        .cfi_adjust_cfa_offset 4
        .cfi_rel_offset %ebx, 0
        pushl   %esi
        .cfi_adjust_cfa_offset 4
        .cfi_rel_offset %esi, 0
        pushl   %edi
        .cfi_adjust_cfa_offset 4
        .cfi_rel_offset %edi, 0
        call    1f
1:      .cfi_adjust_cfa_offset 4
        popl    %ebx
        .cfi_adjust_cfa_offset -4
        addl    $_GLOBAL_OFFSET_TABLE_+(.-1b), %ebx
        cmpb    $0, xrMM_ready@GOTOFF(%ebx)
        je      .Lslow
        movl    xrMM_biasedHere@gotntpoff(%ebx), %eax
        cmpb    $0, %gs:(%eax)
        je      .Lslow
        // enter
        movl    _ZN3os211threadLocalE@gotntpoff(%ebx), %edi
        movl    %gs:TL_HOLD(%edi), %eax
        cmpl    $BIASED_LEVEL, %eax
        jae     .Lslow                          // a level is held already
        addl    $BIASED_LEVEL, %eax
        movl    %eax, %gs:TL_HOLD(%edi)
        movl    $1, xrMM_inside@GOTOFF(%ebx)
        cmpb    $0, xrMM_revoking@GOTOFF(%ebx)
        jne     .Lrevoked
        // take: EAX part size, ECX block, EDX part, ESI the size asked for
        movl    ARG_SIZE, %esi
        leal    15(%esi), %eax
        andl    $-8, %eax
        movl    %eax, %ecx
        shrl    $3, %ecx
        imull   $BK_BYTES, %ecx, %ecx
        movl    xrMM_freeRings@GOTOFF+BK_NEXT(%ebx,%ecx), %ecx
        cmpl    $BK_MAGIC_VALUE, BK_MAGIC(%ecx)
        jne     .Lheld
        movl    BK_FREE_LIST(%ecx), %edx
        testl   %edx, %edx
        jz      .Lheld
        movl    (%edx), %edi
        testl   %edi, %edi
        jz      .Lheld
        movl    %edi, BK_FREE_LIST(%ecx)
        prefetcht0 (%edi)                       // the next part of this class
        subl    %eax, BK_FREE(%ecx)
        // make
        movl    zrt_td_null@GOT(%ebx), %edi
        movl    (%edi), %edi
        cmpl    ARG_TD, %edi
        je      3f
        leal    -8(%edx,%eax), %edi             // the part's last 8 bytes, down to its data
2:      movl    $0, (%edi)
        movl    $0, 4(%edi)
        subl    $8, %edi
        cmpl    %edx, %edi
        ja      2b
3:      movl    ARG_TD, %edi
        movl    %edi, (%edx)
        movl    ZRT_usedmem@GOT(%ebx), %edi
        addl    %esi, (%edi)
        movl    ZRT_objects@GOT(%ebx), %edi
        addl    $1, (%edi)
        subl    $8, %eax
        xorl    %esi, %eax                      // 0: the class's largest size
        shll    $18, %esi
        movl    %edx, %edi
        subl    %ecx, %edi
        shll    $4, %edi                        // the distance / 8, at bit 7
        orl     %esi, %edi
        movl    %edi, 4(%edx)
        testl   %eax, %eax
        jnz     .Lundescribed
.Lmade:
        // store
        leal    8(%edx), %esi
        movl    ARG_P, %eax
        movl    %esi, (%eax)
        // leave
        movl    $0, xrMM_inside@GOTOFF(%ebx)
        movl    _ZN3os211threadLocalE@gotntpoff(%ebx), %edi
        movl    %gs:TL_HOLD(%edi), %eax
        subl    $BIASED_LEVEL, %eax
        movl    %eax, %gs:TL_HOLD(%edi)
        jnz     4f
        movl    %gs:TL_PENDING(%edi), %eax
        orl     %gs:TL_DEFERRED(%edi), %eax
        jnz     .Lstop
4:      RESTORE
        ret
        .cfi_adjust_cfa_offset 12
        .cfi_rel_offset %ebx, 8
        .cfi_rel_offset %esi, 4
        .cfi_rel_offset %edi, 0
.Lstop:
        call    _ZN3os217StopPendingThreadEv    // ESP is 16-aligned here
        jmp     4b
.Lundescribed:                                  // heap::Undescribed(b), EDX kept
        subl    $8, %esp
        .cfi_adjust_cfa_offset 8
        pushl   %edx
        .cfi_adjust_cfa_offset 4
        pushl   %ecx
        .cfi_adjust_cfa_offset 4
        call    _ZN4heap11UndescribedEP15ZRT_BlockHeader
        addl    $4, %esp
        .cfi_adjust_cfa_offset -4
        popl    %edx
        .cfi_adjust_cfa_offset -4
        addl    $8, %esp
        .cfi_adjust_cfa_offset -8
        jmp     .Lmade
.Lslow:
        RESTORE
        jmp     xrMM_NewSmallSlow
        .cfi_adjust_cfa_offset 12
        .cfi_rel_offset %ebx, 8
        .cfi_rel_offset %esi, 4
        .cfi_rel_offset %edi, 0
.Lrevoked:
        RESTORE
        jmp     xrMM_NewSmallRevoked
        .cfi_adjust_cfa_offset 12
        .cfi_rel_offset %ebx, 8
        .cfi_rel_offset %esi, 4
        .cfi_rel_offset %edi, 0
.Lheld:
        RESTORE
        jmp     xrMM_NewSmallBiased
        .cfi_endproc
        .size   xrMM_NewSmall, .-xrMM_NewSmall

        .section .note.GNU-stack,"",@progbits
