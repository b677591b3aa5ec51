@ The bound of the switch index is lost across a call.
    .global _start
_start:
    .thumb
switch:
    cmp r0, #4
    bhi default
    bl helper
    add r1, pc, #4
    ldrb r0, [r1, r0]
    lsl r0, r0, #1
site:
    add pc, r0
    .byte 1, 3, 5, 7, 9
    .align 1
cases:
    .rept 12
    mov r0, #1
    .endr
default:
    mov r0, #0
    bx lr
helper:
    bx lr
