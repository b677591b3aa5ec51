@ Two functions dispatching through the same table base.
    .global _start
_start:
    .arm
rejects:
    ldr r2, =table
    ldr r1, [r2, r0, lsl #2]
rejects_site:
    bx r1
accepts_alone:
    cmp r0, #0
    bhi out
    ldr r2, =table
    ldr r1, [r2, r0, lsl #2]
accepts_site:
    bx r1
    .ltorg
out:
    bx lr
only:
    mov r0, #0
    bx lr
    mov r0, r0
    mov r0, r0
    mov r0, r0
    mov r0, r0
table:
    .word only, 0, only
