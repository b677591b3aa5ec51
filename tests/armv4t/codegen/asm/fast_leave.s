@ fast_leave: loops whose fast copies leave at a store the inline bus paths do not take
@ (an I/O register), after instructions of the same run set the flags the loop branch
@ tests, and loops that turn in their copy for five turns before their store reaches
@ I/O, where the instruction after it reads the flags the last turn set. Results in
@ IWRAM at 0x03000100; ends in an idle loop.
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
3:      b       3b
