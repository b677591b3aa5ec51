@ Code addresses held in a literal pool.
    .global _start
_start:
    .arm
entry:
    ldr r0, =thumb_code + 1
    ldr r1, =arm_push
    ldr r2, =arm_plain
    ldr r3, =thumb_push
    bx lr
    .ltorg
    .thumb
    .align 2
thumb_code:
    mov r0, #1
    mov r0, #2
    mov r0, #3
    mov r0, #4
    mov r0, #5
    mov r0, #6
    bx lr
    .arm
    .align 2
arm_push:
    stmdb sp!, {r4, lr}
    mov r0, r0
    mov r0, r0
    mov r0, r0
    mov r0, r0
    ldmia sp!, {r4, pc}
arm_plain:
    mov r0, #0
    mov r0, r0
    mov r0, r0
    mov r0, r0
    mov r0, r0
    bx lr
    .thumb
    .align 2
thumb_push:
    push {lr}
    mov r0, #0
    mov r0, #1
    mov r0, #2
    mov r0, #3
    pop {pc}
