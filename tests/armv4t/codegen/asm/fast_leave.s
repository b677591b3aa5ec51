@ fast_leave: loops whose fast copies leave at a store the inline bus paths do not take
@ (an I/O register), after instructions of the same run set the flags the loop branch
@ tests, and loops that turn in their copy for five turns before their store reaches
@ I/O, where the instruction after it reads the flags the last turn set; then runs that
@ end at a block load of PC (Thumb POP, ARM LDM), from the stack, EWRAM and ROM, where
@ the fast test fails; and a run left at one of two stores, whichever reaches I/O, after a
@ read, a store and flags set in the same run. Results in IWRAM at 0x03000100; ends in an
@ idle loop.
        .syntax unified
        .arm
        .text
        .global _start
_start:
        mov     r0, #0x04000000
        mov     r1, #0x80
        strh    r1, [r0]                @ forced blank
        ldr     r1, =0x04000010         @ BG0HOFS
        ldr     r4, =0x03000100
        mov     r2, #40
        mov     r3, #0
        mov     r6, #0
1:      adds    r3, r3, #3
        subs    r2, r2, #1
        addne   r6, r6, #1
        str     r3, [r1]                @ the copy leaves here, the flags of subs set
        add     r3, r3, #1
        bne     1b
        str     r3, [r4]
        str     r6, [r4, #4]
        mrs     r5, cpsr
        str     r5, [r4, #8]
        ldr     r7, =0x04000010         @ BG0HOFS
        ldr     r1, =0x03000200         @ a RAM word for the first turns
        mov     r2, #8
        mov     r6, #0
        movs    r3, #0                  @ Z set before the loop
4:      str     r3, [r1]                @ the copy's first instruction: it leaves here once
        addne   r6, r6, #1              @ r1 is I/O, and this reads the last turn's flags
        cmp     r2, #4
        moveq   r1, r7                  @ from the sixth turn on the store goes to I/O
        add     r3, r3, #3
        subs    r2, r2, #1
        bne     4b
        str     r6, [r4, #16]
        ldr     r1, =0x03000200
        mov     r2, #8
        mov     r6, #0
        movs    r3, #0
5:      add     r3, r3, #3
        str     r3, [r1]                @ leaves here once r1 is I/O, before the turn sets flags
        addne   r6, r6, #1
        cmp     r2, #4
        moveq   r1, r7
        subs    r2, r2, #1
        bne     5b
        str     r6, [r4, #20]
        mov     r1, r7
        ldr     r0, =thumb_part + 1
        bx      r0
        .ltorg

        .thumb
        .thumb_func
thumb_part:
        movs    r2, #40
        movs    r3, #0
2:      adds    r3, #3
        subs    r2, #1
        str     r3, [r1]                @ the copy leaves here, the flags of subs set
        mov     r8, r3
        bne     2b
        str     r3, [r4, #12]
        bl      t_pop                   @ a run, then POP {r4, r5, pc} back to Thumb
        str     r0, [r4, #24]
        movs    r1, #0
        mov     r6, sp
        bl      t_put28                 @ (a call names it for the function finder)
        bl      t_rom                   @ POP {r1, pc} from ROM into t_put28
        ldr     r0, =arm_calls
        bx      r0

        .thumb_func
t_pop:
        push    {r4, r5, lr}
        movs    r4, #9
        movs    r5, #5
        adds    r0, r4, r5
        lsls    r0, r0, #2
        pop     {r4, r5, pc}

        .thumb_func
t_rom:
        mov     r6, sp
        ldr     r0, =rom_frame
        mov     sp, r0
        movs    r1, #3
        adds    r1, #4
        pop     {r1, pc}                @ words in ROM: the fast test fails

        .thumb_func
t_put28:
        mov     sp, r6
        str     r1, [r4, #28]
        bx      lr

        .align  2
rom_frame:
        .word   0x1234, t_put28
        .ltorg

        .arm
arm_calls:
        bl      a_ldm                   @ a run, then LDMFD SP!, {r4, r5, pc} back to ARM
        str     r0, [r4, #32]
        mov     r3, #0
        bl      a_put36                 @ (calls name them for the function finder)
        mov     r1, #0
        bl      a_put40
        bl      a_ew                    @ LDMIA r2, {r3, pc} from EWRAM into a_put36
        bl      a_rom                   @ LDMIA r0, {r1, pc} from ROM into a_put40
        mov     r3, #0
        str     r3, [r4, #44]
        ldr     r7, =0x04000010         @ BG0HOFS
        ldr     r8, =0x03000200
        mov     r9, #6
7:      tst     r9, #1                  @ by turn, r1 and r2 are RAM or I/O
        movne   r1, r7
        moveq   r1, r8
        tst     r9, #2
        movne   r2, r7
        moveq   r2, r8
        bl      a_mix
        subs    r9, r9, #1
        bne     7b
6:      b       6b

a_ldm:
        stmfd   sp!, {r4, r5, lr}
        mov     r4, #11
        add     r5, r4, #6
        add     r0, r4, r5, lsl #1
        ldmfd   sp!, {r4, r5, pc}

a_ew:
        ldr     r2, =0x02000100
        mov     r3, #0x55
        str     r3, [r2]
        adr     r3, a_put36
        str     r3, [r2, #4]
        mov     r3, #0
        add     r1, r3, #2
        ldmia   r2, {r3, pc}            @ from EWRAM, not the stack

a_rom:
        ldr     r0, =rom_frame_arm
        mov     r1, #1
        add     r1, r1, #2
        ldmia   r0, {r1, pc}            @ from ROM: the fast test fails

a_mix:                                  @ one run, left at the store to r1 or to r2
        ldr     r5, [r4, #44]
        add     r5, r5, #1
        str     r5, [r4, #44]
        adds    r6, r5, #0
        str     r5, [r1]
        ldr     r3, [r4, #44]
        str     r3, [r2]
        add     r6, r6, r3
        str     r6, [r4, #48]
        bx      lr

a_put36:
        str     r3, [r4, #36]
        bx      lr
a_put40:
        str     r1, [r4, #40]
        bx      lr
rom_frame_arm:
        .word   0x4321, a_put40
        .ltorg
