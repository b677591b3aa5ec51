@ stop_turn: loops of register work alone (two ARM ones, and a Thumb one with a multiply)
@ while timer 0 interrupts them every 771 cycles, so device stops fall at every instruction
@ of their turns. The handler counts the interrupts at 0x03000000 and hashes each one's
@ return address, R0-R3 and flags into the word at 0x03000004; the loops' results go to
@ 0x03000010, the flags each loop left to 0x0300001C and 0x03000020, the turns but the last
@ that a third loop's conditional add counts to 0x03000024. Ends in an idle loop with the timer off.
        .syntax unified
        .arm
        .include "check.inc"

        .equ TIMER0,        0x04000100
        .equ COUNTS,        0x03000000

        .section .text, "ax", %progbits
        .global _start
_start:
        mov     r0, #0x04000000
        mov     r1, #0x80
        strh    r1, [r0]                @ forced blank
        ldr     r4, =COUNTS
        mov     r1, #0
        str     r1, [r4]
        str     r1, [r4, #4]
        IRQ_INSTALL irq_handler, 0x0008 @ timer 0
        ldr     r0, =TIMER0
        ldr     r1, =0xFCFD             @ 771 cycles at prescaler 1
        strh    r1, [r0]
        mov     r1, #0x00C0             @ enable, interrupt
        strh    r1, [r0, #2]
        mrs     r0, cpsr
        bic     r0, r0, #0x80
        msr     cpsr_c, r0

        mov     r2, #0x800
        mov     r0, #1
        mov     r1, #3
1:      add     r0, r0, r1
        eor     r1, r1, r0, lsl #3
        adds    r1, r1, r0
        subs    r2, r2, #1
        bne     1b
        mrs     r5, cpsr                @ the flags the loop's last SUBS left
        ldr     r4, =COUNTS
        str     r0, [r4, #16]
        str     r1, [r4, #20]
        str     r5, [r4, #28]

        ldr     r0, =2000
        ldr     r3, =sum_squares + 1
        mov     lr, pc
        bx      r3
        mrs     r5, cpsr                @ C and V of the loop's last CMP
        ldr     r4, =COUNTS
        str     r0, [r4, #24]
        str     r5, [r4, #32]

        mov     r2, #0x400              @ a conditional add reads the SUBS's flags in the turn
        mov     r0, #0
        mov     r1, #0
4:      add     r0, r0, #3
        subs    r2, r2, #1
        addne   r1, r1, #1
        bne     4b
        ldr     r4, =COUNTS
        str     r1, [r4, #36]

        ldr     r0, =TIMER0
        mov     r1, #0
        strh    r1, [r0, #2]            @ timer off
2:      b       2b

@ Entered from the BIOS in IRQ mode; it saved R0-R3, R12 and LR on the IRQ stack.
irq_handler:
        IRQ_ACKNOWLEDGE
        ldr     r0, =COUNTS
        ldr     r1, [r0]
        add     r1, r1, #1
        str     r1, [r0]
        ldr     r1, [sp, #20]           @ the interrupted code's return address
        ldr     r2, [sp]                @ its R0 to R3
        ldr     r3, [sp, #4]
        eor     r1, r1, r2, ror #7
        eor     r1, r1, r3, ror #13
        ldr     r2, [sp, #8]
        ldr     r3, [sp, #12]
        eor     r1, r1, r2, ror #19
        eor     r1, r1, r3, ror #25
        mrs     r2, spsr                @ and its flags
        eor     r1, r1, r2
        ldr     r2, [r0, #4]
        add     r2, r2, r2, lsl #5      @ a running hash of every interrupt's record
        eor     r2, r2, r1
        str     r2, [r0, #4]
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
        .ltorg
