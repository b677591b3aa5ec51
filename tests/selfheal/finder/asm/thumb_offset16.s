@ Thumb halfword-offset switch with three cases.
    .global _start
_start:
    .thumb
switch16:
    cmp r0, #2
    bhi default
    lsl r1, r0, #1
    add r2, pc, #8
    ldrh r1, [r2, r1]
    lsl r1, r1, #1
site:
    add pc, r1
    .align 2
table:
    .hword (case0 - site - 4) / 2
    .hword (case1 - site - 4) / 2
    .hword (case2 - site - 4) / 2
case0:
    mov r0, #10
    b done
case1:
    mov r0, #11
    b done
case2:
    mov r0, #12
    b done
default:
    mov r0, #0
done:
    bx lr
