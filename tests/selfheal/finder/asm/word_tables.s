@ ARM word tables.
    .global _start
_start:
    .arm
ldrls_pc:
    cmp r0, #3
    ldrls pc, [pc, r0, lsl #2]
    b out
    .word c0, c1, c2, c3
bounded:
    cmp r0, #3
    bhi out
    ldr r2, =table4
    ldr r1, [r2, r0, lsl #2]
bounded_site:
    bx r1
unbounded:
    ldr r2, =table_undef
    ldr r1, [r2, r0, lsl #2]
unbounded_site:
    bx r1
    .ltorg
out:
    bx lr
c0: mov r0, #0
    bx lr
c1: mov r0, #1
    bx lr
c2: mov r0, #2
    bx lr
c3: mov r0, #3
    bx lr
c4: mov r0, #4
    bx lr
u0: mov r0, #0
    bx lr
    mov r0, r0
    mov r0, r0
    mov r0, r0
    mov r0, r0
u1: mov r0, #1
    bx lr
    mov r0, r0
    mov r0, r0
    mov r0, r0
    mov r0, r0
u2: mov r0, #2
    bx lr
    mov r0, r0
    mov r0, r0
    mov r0, r0
    mov r0, r0
undef:
    .word 0xE7F000F0
table4:
    .word c0, c1, c2, c3, c4
table_undef:
    .word u0, u1, u2, undef, u0
movpc:
    cmp r0, #1
    bhi out
    ldr r2, =table_movpc
    ldr r1, [r2, r0, lsl #2]
movpc_site:
    mov pc, r1
via_add:
    cmp r0, #2
    bhi out
    ldr r2, =table4
    add r3, r2, r0, lsl #2
    ldr r1, [r3]
via_add_site:
    bx r1
overlap:
    cmp r0, #1
    bhi out
    ldr r2, =table4 + 4
    ldr r1, [r2, r0, lsl #2]
overlap_site:
    bx r1
bls_entry:
    cmp r0, #1
    bls bls_cases
    bx lr
bls_cases:
    ldr r2, =table_bls
    ldr r1, [r2, r0, lsl #2]
bls_site:
    bx r1
    .ltorg
table_movpc:
    .word c0 + 1, c1 + 2
table_bls:
    .word c0, c1, c2
inferred_table:
    .word c0, c1, 0, c2
inferred:
    stmdb sp!, {r4, lr}
    ldr r2, =inferred_table
    ldr r1, [r2, r0, lsl #2]
inferred_site:
    bx r1
    .ltorg
