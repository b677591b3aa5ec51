@ corpus: instruction forms for the lock-step test, run straight through once.
@ Register-specified shifts by 0, 1, 31, 32, 33 and 256; PC operands with register
@ shifts; immediates with and without rotation; NV and failing conditions; long multiplies
@ with S; misaligned loads and stores; block transfers with the base in the list, empty
@ lists and the user bank; swaps; PSR transfers and exception returns; then the Thumb forms.
        .syntax unified
        .arm
        .text
        .global _start
        .equ SCRATCH, 0x02000100
_start:
        ldr     r6, =0xF0F0F00F
        ldr     r9, =SCRATCH
        mov     r2, #0
        bl      shifts
        mov     r2, #1
        bl      shifts
        mov     r2, #31
        bl      shifts
        mov     r2, #32
        bl      shifts
        mov     r2, #33
        bl      shifts
        mov     r2, #256
        bl      shifts

        @ PC as an operand, with and without a register shift.
        mov     r3, #4
        add     r7, pc, r6, lsl r3
        adds    r7, pc, r6
        rscs    r8, pc, r6, lsl r3
        sbcs    r8, r6, pc
        teq     r6, #0xCC000000
        tst     r6, #0x2000
        orrs    r7, r6, #0xFF
        ands    r7, r6, #0xF0000000
        movs    r7, r6, rrx
        movs    r7, r6, lsr #32
        movs    r7, r6, asr #32
        movs    r7, r6, ror #7
        mvns    r7, r6, lsl #3
        cmn     r6, r6
        bics    r7, r6, r6, lsr #4
        @ Conditions after a compare, and NV.
        cmp     r6, #0
        movmi   r10, #1
        movpl   r10, #2
        addeq   r10, r10, #4
        addne   r10, r10, #8
        movgt   r11, #1
        movle   r11, #2
        .inst   0xF3A0B003              @ movnv r11, #3
        .inst   0xF5990000              @ ldrnv r0, [r9]
        @ Multiplies.
        ldr     r0, =0xFFFFFF00
        ldr     r1, =0x12345678
        muls    r4, r0, r1
        mlas    r5, r1, r0, r4
        umulls  r4, r5, r0, r1
        smulls  r4, r5, r0, r1
        umlals  r4, r5, r1, r1
        smlals  r4, r5, r0, r0
        mov     r0, #0
        umulls  r4, r5, r0, r1

        @ Memory, misaligned on purpose.
        str     r6, [r9]
        str     r1, [r9, #4]
        ldr     r7, [r9, #1]
        ldr     r7, [r9, #2]
        ldrh    r7, [r9, #1]
        ldrsh   r7, [r9, #1]
        ldrsh   r7, [r9, #2]
        ldrsb   r7, [r9, #3]
        strh    r6, [r9, #9]
        strb    r6, [r9, #11]
        str     r6, [r9, #13]
        ldr     r7, [r9, -r3, lsl #1]!
        ldrb    r7, [r9], #1
        str     r9, [r9], #4
        ldr     r9, =SCRATCH
        ldr     r0, [r9], r3, lsr #32
        ldr     r9, =SCRATCH
        str     pc, [r9, #16]
        @ Block transfers.
        mov     r0, #1
        mov     r1, #2
        stmia   r9!, {r0-r3}
        ldmdb   r9!, {r0-r3}
        stmib   r9, {r0, r9}
        stmda   r9!, {r1, r9}
        stmdb   r9, {r0, r1, pc}
        ldr     r9, =SCRATCH
        mov     r8, r9
        ldmia   r8!, {r7, r8}
        ldr     r8, =SCRATCH
        .inst   0xE8A80000              @ stmia r8!, {} : stores PC + 12, r8 += 0x40
        ldr     r8, =SCRATCH
        swp     r7, r6, [r8]
        swpb    r7, r1, [r8]
        add     r3, r8, #2
        swp     r7, r6, [r3]
        @ PSR transfers, the user bank and exception returns.
        mrs     r0, cpsr
        msr     cpsr_f, #0xF0000000
        msr     cpsr_fc, r0
        msr     cpsr_c, #0xD3           @ Supervisor
        mov     r13, #0x03000000
        ldr     r14, =0x03000004
        stmia   r8, {r13, r14}^
        ldmia   r8, {r13, r14}^
        mrs     r1, spsr
        mov     r0, #0x1F
        msr     spsr_fsxc, r0
        adr     lr, back_in_system
        movs    pc, lr                  @ exception return to System mode
back_in_system:
        subs    pc, pc, #4              @ in System mode: flags and a plain jump
        mov     r0, r0
        adr     r0, thumb_part + 1
        bx      r0

shifts:                                 @ every shift of r6 by r2, with and without S
        movs    r7, r6, lsl r2
        movs    r7, r6, lsr r2
        movs    r7, r6, asr r2
        movs    r7, r6, ror r2
        mov     r7, r1, lsl r2
        adcs    r7, r6, r6, ror r2
        bx      lr
        .ltorg

        .thumb
        .thumb_func
thumb_part:
        ldr     r6, =0xF0F0F00F
        ldr     r5, =SCRATCH
        movs    r2, #0
        lsls    r7, r6, #0
        lsrs    r7, r6, #0
        asrs    r7, r6, #0
        lsls    r7, r6, #22
        lsrs    r7, r6, #22
        movs    r2, #32
        movs    r7, r6
        lsls    r7, r2
        movs    r7, r6
        lsrs    r7, r2
        movs    r7, r6
        rors    r7, r2
        movs    r2, #200
        movs    r7, r6
        asrs    r7, r2
        movs    r7, r6
        lsls    r7, r2
        negs    r7, r6
        movs    r0, #0
        negs    r7, r0
        movs    r1, #3
        muls    r1, r6
        adcs    r1, r6
        sbcs    r1, r6
        cmn     r1, r6
        tst     r1, r6
        bics    r1, r6
        mvns    r1, r6
        mov     r8, r6
        add     r8, r6
        cmp     r8, r6
        add     r7, pc
        adds    r7, r6, #0
        add     r0, pc, #8
        add     r1, sp, #16
        add     sp, #8
        sub     sp, #8
        ldr     r0, [pc, #4]
        ldr     r1, [pc, #4]
        str     r6, [r5, #4]
        ldrsh   r0, [r5, r2]
        movs    r2, #1
        ldrsh   r0, [r5, r2]
        ldrh    r0, [r5, r2]
        ldrsb   r0, [r5, r2]
        strh    r6, [r5, r2]
        movs    r3, #4
        ldr     r0, [r5, r3]
        strb    r6, [r5, #3]
        stmia   r5!, {r0-r3}
        subs    r5, #16
        stmia   r5!, {r4, r5}
        subs    r5, #8
        .hword  0xCD21                  @ ldmia r5!, {r0, r5}: the loaded base wins
        ldr     r5, =SCRATCH
        push    {r4, r5, lr}
        pop     {r4, r5}
        pop     {r0}
        bl      thumb_leaf
        adr     r0, arm_end
        bx      r0
        .align  2
        .ltorg

        .thumb_func
thumb_leaf:
        push    {r4, lr}
        movs    r4, #7
        pop     {r4, pc}

        .align  2
        .arm
arm_end:
        b       arm_end
