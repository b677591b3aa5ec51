@ Branch targets computed from known register values.
    .global _start
_start:
    .arm
mov_add_bx:
    mov r0, #0x08000000
    add r0, r0, #0x100
    bx r0
ldr_bx_thumb:
    ldr r3, =thumb_fn + 1
    bx r3
stacked_lr:
    add lr, pc, #4
    stmdb sp!, {r4, lr}
    ldmia sp!, {r4, pc}
after_pop:
    bx lr
movne_known:
    movne r0, #0x08000000
    add r0, r0, #0x180
    bx r0
call_keeps_r1:
    mov r1, #0x08000000
    add r1, r1, #0x1C0
    bl callee
    bx r1
call_clobbers_r0:
    mov r0, #0x08000000
    add r0, r0, #0x1C0
    bl callee
    bx r0
lsr32_is_no_copy:
    mov r1, #0x08000000
    add r1, r1, #0x1C0
    mov r0, r1, lsr #32
    bx r0
umull_writes_rdlo:
    mov r0, #0x08000000
    add r0, r0, #0x1C0
    umull r0, r1, r2, r3
    bx r0
slot_ldr_pc:
    mov r1, #0x08000000
    add r1, r1, #0x100
    str r1, [sp, #8]
    ldr pc, [sp, #8]
slot_through_copy:
    mov r1, #0x08000000
    add r1, r1, #0x180
    mov r7, sp
    str r1, [r7, #4]
    ldr pc, [sp, #4]
slot_overwritten:
    mov r1, #0x08000000
    add r1, r1, #0x180
    str r1, [sp, #4]
    strb r0, [sp, #12]
    ldr pc, [sp, #4]
callee:
    bx lr
    .ltorg
    .org 0x100
arm_at_100:
    bx lr
    .org 0x180
arm_at_180:
    bx lr
    .org 0x1C0
arm_at_1c0:
    bx lr
    .thumb
    .align 2
thumb_fn:
    mov r0, #1
    mov r0, #2
    .hword 0xE800
