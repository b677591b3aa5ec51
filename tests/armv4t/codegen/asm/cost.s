@ cost: three kernels for measuring the host cost of one guest instruction. The word at
@ 0x03007F00 (set by the host before the first dispatch) selects one: 0 an ARM ALU loop,
@ 1 an ARM load/store loop over IWRAM, 2 a Thumb loop of ALU work, loads and compares.
@ Display off (forced blank) so the line renderer drops out.
        .syntax unified
        .arm
        .text
        .global _start
_start:
        mov     r0, #0x04000000
        mov     r1, #0x80
        strh    r1, [r0]
        ldr     r0, =0x03007F00
        ldr     r5, [r0]
main:
        cmp     r5, #1
        blt     1f
        beq     2f
        ldr     r3, =thumb_kernel + 1
        mov     lr, pc
        bx      r3
        b       main
1:      bl      alu_kernel
        b       main
2:      bl      mem_kernel
        b       main

alu_kernel:                             @ 8 ALU instructions a turn, 256 turns
        mov     r2, #256
        mov     r0, #1
        mov     r1, #3
3:      add     r0, r0, r1
        eor     r1, r1, r0, lsl #3
        orr     r3, r0, #0x100
        sub     r4, r3, r1, lsr #2
        and     r6, r4, r0
        mov     r7, r6, ror #5
        adds    r1, r1, r7
        subs    r2, r2, #1
        bne     3b
        bx      lr

mem_kernel:                             @ word, halfword and byte traffic, 128 turns
        ldr     r0, =0x03001000
        ldr     r1, =0x03002000
        mov     r2, #128
4:      ldr     r3, [r0], #4
        ldrh    r4, [r0, #2]
        str     r3, [r1], #4
        strh    r4, [r1, #2]
        ldrb    r6, [r0, #1]
        strb    r6, [r1, #3]
        subs    r2, r2, #1
        bne     4b
        bx      lr
        .ltorg

        .thumb
        .thumb_func
thumb_kernel:
        push    {r4, lr}
        ldr     r4, =0x03003000
        movs    r2, #255
        movs    r0, #0
5:      adds    r0, r0, r2
        lsls    r1, r0, #2
        ldr     r3, [r4, #4]
        adds    r3, r3, r1
        str     r3, [r4, #4]
        cmp     r3, r0
        bhi     6f
        eors    r0, r1
6:      subs    r2, #1
        bne     5b
        pop     {r4}
        pop     {r1}
        bx      r1
        .ltorg
