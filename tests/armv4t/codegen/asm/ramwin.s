@ ramwin: a Thumb loop and an ARM routine copied to IWRAM and EWRAM and run there.
@ The ARM routine's immediate is rewritten in RAM; at the end the Thumb loop's first
@ instruction is overwritten. Results: 0x02000010 loop from IWRAM (100), 0x02000014 loop
@ from EWRAM (100), 0x02000018 ARM routine (6), 0x0200001C after the rewrite (12),
@ 0x02000020 the overwritten loop (100); 0x02000000 = 0x0000600D at the end.
        .syntax unified
        .arm
        .text
        .global _start
        .equ IW_LOOP, 0x03000100
        .equ EW_LOOP, 0x02000100
        .equ IW_ADD,  0x03000200
_start:
        ldr     r4, =0x02000000
        mov     r0, #0
        str     r0, [r4]
        ldr     r0, =thumb_loop
        ldr     r1, =IW_LOOP
        mov     r2, #(thumb_loop_end - thumb_loop)
        bl      copy
        ldr     r0, =thumb_loop
        ldr     r1, =EW_LOOP
        mov     r2, #(thumb_loop_end - thumb_loop)
        bl      copy
        ldr     r0, =arm_add
        ldr     r1, =IW_ADD
        mov     r2, #(arm_add_end - arm_add)
        bl      copy

        mov     r0, #0
        mov     r1, #100
        ldr     r3, =IW_LOOP + 1
        mov     lr, pc
        bx      r3
        str     r0, [r4, #0x10]

        mov     r0, #0
        mov     r1, #100
        ldr     r3, =EW_LOOP + 1
        mov     lr, pc
        bx      r3
        str     r0, [r4, #0x14]

        mov     r0, #5
        ldr     r3, =IW_ADD
        mov     lr, pc
        bx      r3
        str     r0, [r4, #0x18]

        ldr     r3, =IW_ADD
        mov     r2, #7
        strb    r2, [r3]                @ add r0, r0, #7
        mov     r0, #5
        mov     lr, pc
        bx      r3
        str     r0, [r4, #0x1C]

        ldr     r3, =IW_LOOP
        ldr     r2, =0x3002             @ adds r0, #2
        strh    r2, [r3]
        mov     r0, #0
        mov     r1, #100
        ldr     r3, =IW_LOOP + 1
        mov     lr, pc
        bx      r3
        str     r0, [r4, #0x20]

        ldr     r0, =0x0000600D
        str     r0, [r4]
done:   b       done

copy:                                   @ r0 source, r1 destination, r2 bytes (multiple of 4)
        ldr     r3, [r0], #4
        str     r3, [r1], #4
        subs    r2, r2, #4
        bne     copy
        bx      lr
        .ltorg

        .org    0x140                   @ 0x08000200
        .thumb
thumb_loop:                             @ counts r0 up to r1
        adds    r0, #1
        cmp     r0, r1
        bne     thumb_loop
        bx      lr
thumb_loop_end:

        .org    0x180                   @ 0x08000240
        .arm
arm_add:
        add     r0, r0, #1              @ live immediate
        bx      lr
arm_add_end:
