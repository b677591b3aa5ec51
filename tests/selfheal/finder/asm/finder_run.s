@ Functions for the run: clipping, recursion, sorting, an undefined entry.
    .global _start
_start:
    .thumb
    .org 0x100
thumb_100:
    .rept 63
    mov r0, #0
    .endr
    bx lr
    .arm
    .org 0x200
recursive:
    stmdb sp!, {lr}
    bl recursive
    bl helper
    ldmia sp!, {pc}
helper:
    stmdb sp!, {lr}
    bl recursive
    ldmia sp!, {pc}
    .org 0x300
undefined_entry:
    .word 0xE7F000F0
    bx lr
