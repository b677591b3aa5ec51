@ A speculative Thumb function that runs into an accepted word table.
    .global _start
_start:
    .arm
main:
    ldr r3, =spec + 1
    cmp r0, #1
    bhi out
    ldr r2, =table
    ldr r1, [r2, r0, lsl #2]
    bx r1
    .ltorg
out:
    bx lr
case0:
    mov r0, #0
    bx lr
case1:
    mov r0, #1
    bx lr
    .thumb
spec:
    mov r0, #1
    mov r0, #2
    mov r0, #3
    mov r0, #4
    mov r0, #5
    mov r0, #6
    bl queued
    mov r0, r0
    .align 2
table:
    .word case0, case1
queued:
    bx lr
