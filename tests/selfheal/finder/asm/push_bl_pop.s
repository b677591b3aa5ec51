@ Thumb push/bl/pop at 0x08000200; the BL pair sits at 0x202 and 0x204.
    .global _start
_start:
    .thumb
    .org 0x200
main:
    push {r4, lr}
    bl f
    pop {r4, pc}
f:  bx lr
