@ Thumb byte-offset switch with five cases.
    .global _start
_start:
    .thumb
switch:
    cmp r0, #4
    bhi default
    add r1, pc, #4
    ldrb r0, [r1, r0]
    lsl r0, r0, #1
site:
    add pc, r0
table:
    .byte (case0 - site - 4) / 2
    .byte (case1 - site - 4) / 2
    .byte (case2 - site - 4) / 2
    .byte (case3 - site - 4) / 2
    .byte (case4 - site - 4) / 2
    .align 1
case0:
    mov r0, #10
    b done
case1:
    mov r0, #11
    b done
case2:
    mov r0, #12
    b done
case3:
    mov r0, #13
    b done
case4:
    mov r0, #14
    b done
default:
    mov r0, #0
done:
    bx lr
