@ Conditional and unconditional ARM branches, bxeq lr.
    .global _start
_start:
    .arm
    .org 0x300
cond_branch:
    bne target400
    b target400
    mov r0, r0
    .org 0x380
plain_branch:
    b target400
    mov r0, r0
    .org 0x400
target400:
    bx lr
    .org 0x600
cond_return:
    bxeq lr
    mov r0, r0
    bx lr
