@ A code pointer loaded from 8-byte records indexed by a loaded byte.
    .global _start
_start:
    .arm
dispatch:
    ldrb r0, [r4]
    mov r0, r0, lsl #3
    ldr r2, =records
    add r3, r2, r0
    ldr r1, [r3, #4]
    bx r1
    .ltorg
records:
    .word 0, thumb_target + 1
    .word 0, arm_target
    .word 0, plain_target
    .thumb
    .align 2
thumb_target:
    push {lr}
    mov r0, #1
    mov r0, #2
    mov r0, #3
    mov r0, #4
    pop {pc}
    .arm
    .align 2
arm_target:
    stmdb sp!, {lr}
    mov r0, #1
    mov r0, #2
    mov r0, #3
    mov r0, #4
    ldmia sp!, {pc}
plain_target:
    mov r0, #1
    mov r0, #2
    mov r0, #3
    mov r0, #4
    mov r0, #5
    bx lr
