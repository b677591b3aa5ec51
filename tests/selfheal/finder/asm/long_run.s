@ 5,000 instructions without a branch.
    .global _start
_start:
    .arm
long_run:
    .rept 5000
    mov r0, r0
    .endr
    bx lr
