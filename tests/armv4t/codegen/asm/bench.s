@ bench: CPU-heavy guest work for the generated-code benchmark. Mode 0 with BG0 on; the
@ main loop never waits: a Thumb integer loop, ARM block copies between EWRAM and IWRAM,
@ and calls through BL and BX, over and over, while the picture unit draws each frame.
        .syntax unified
        .arm
        .text
        .global _start
_start:
        mov     r0, #0x04000000
        ldr     r1, =0x0100             @ mode 0, BG0
        strh    r1, [r0]
        ldr     r1, =0x0100             @ BG0: char block 0, screen block 1
        strh    r1, [r0, #8]
        ldr     r0, =0x05000000
        ldr     r1, =0x7FFF001F
        str     r1, [r0]
main:
        ldr     r0, =2000
        ldr     r3, =sum_squares + 1
        mov     lr, pc
        bx      r3
        ldr     r1, =0x03000000
        str     r0, [r1]

        ldr     r0, =0x02000000         @ 2 KiB EWRAM -> IWRAM
        ldr     r1, =0x03001000
        mov     r2, #64
1:      ldmia   r0!, {r3-r10}
        stmia   r1!, {r3-r10}
        subs    r2, r2, #1
        bne     1b

        mov     r4, #200
2:      mov     r0, r4
        bl      arm_leaf
        subs    r4, r4, #1
        bne     2b
        b       main

arm_leaf:                               @ r0 -> r0 * 3 + 1 through a Thumb helper
        push    {lr}
        ldr     r3, =times_three + 1
        mov     lr, pc
        bx      r3
        add     r0, r0, #1
        pop     {lr}
        bx      lr
        .ltorg

        .thumb
        .thumb_func
sum_squares:                            @ r0 = n -> sum of i*i for i < n
        push    {r4, lr}
        movs    r1, #0
        movs    r2, #0
3:      movs    r3, r2
        muls    r3, r3
        adds    r1, r1, r3
        adds    r2, #1
        cmp     r2, r0
        blt     3b
        movs    r0, r1
        pop     {r4}
        pop     {r1}
        bx      r1

        .thumb_func
times_three:
        lsls    r1, r0, #1
        adds    r0, r0, r1
        bx      lr
