@ Stores of a Thumb handler address to the interrupt vector and next to it.
    .global _start
_start:
    .arm
install:
    ldr r0, =0x03007FFC
    adr r1, handler
    add r1, r1, #1
    str r1, [r0]
    bx lr
install_elsewhere:
    ldr r0, =0x03007FF8
    adr r1, other
    add r1, r1, #1
    str r1, [r0]
    bx lr
install_iwram:
    ldr r0, =0x03007FFC
    ldr r1, =0x03000101
    str r1, [r0]
    bx lr
    .ltorg
    .thumb
    .align 2
handler:
    mov r0, #1
    mov r0, #2
    bx lr
    .align 2
other:
    mov r0, #1
    mov r0, #2
    bx lr
