# Entries of the real-to-whole conversions. A NaN argument, quiet or
# signalling, is recognised from its two words on the stack and goes to the
# range trap without ever reaching the x87 unit (loading a signalling NaN
# raises the unit's invalid-operation exception). Every other argument
# continues, with the stack as it was, in the C++ conversion.
#
#   4(%esp): low word of x, 8(%esp): high word (sign, exponent, fraction)

        .text

.macro NAN_GUARD entry, body
        .globl  \entry
        .type   \entry, @function
\entry:
        movl    8(%esp), %eax
        andl    $0x7FF00000, %eax
        cmpl    $0x7FF00000, %eax
        jne     \body
        movl    8(%esp), %eax
        andl    $0x000FFFFF, %eax
        orl     4(%esp), %eax
        jz      \body                   # an infinity: the range check traps
        jmp     support_RangeTrap
        .size   \entry, . - \entry
.endm

        NAN_GUARD ZRT_ENTIER, support_Entier
        NAN_GUARD ZRT_TRUNCI, support_TruncI
        NAN_GUARD ZRT_TRUNCC, support_TruncC

        .hidden support_Entier
        .hidden support_TruncI
        .hidden support_TruncC
        .hidden support_RangeTrap
        .section .note.GNU-stack, "", @progbits
