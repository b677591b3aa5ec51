@ A calls B then C; B calls D.
    .global _start
_start:
    .arm
A:  stmdb sp!, {lr}
    bl B
    bl C
    ldmia sp!, {pc}
B:  stmdb sp!, {lr}
    bl D
    ldmia sp!, {pc}
C:  bx lr
D:  bx lr
