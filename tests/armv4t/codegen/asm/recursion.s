@ recursion: a Thumb function that calls itself 10,000 deep through BL and returns
@ through POP {R1}; BX R1, entered from ARM by an indirect call (MOV LR, PC; BX).
@ Every 256 levels it makes a no-op SWI (0xFF returns at once in the test BIOS), which
@ unwinds the host frames of the levels above it, as a yield or a real SWI does.
@ 0x02000000 = 0x0000600D when the depth came back intact, 0xBAD00001 otherwise.
        .syntax unified
        .arm
        .text
        .global _start
_start:
        ldr     r4, =0x02000000
        mov     r0, #0
        str     r0, [r4]
        ldr     r0, =10000
        ldr     r1, =count_down + 1
        mov     lr, pc
        bx      r1
        ldr     r1, =10000
        cmp     r0, r1
        ldreq   r2, =0x0000600D
        ldrne   r2, =0xBAD00001
        str     r2, [r4]
done:   b       done
        .ltorg

        .thumb
        .thumb_func
count_down:                     @ r0 = n: recurses n deep, returns n
        push    {lr}
        cmp     r0, #0
        beq     1f
        lsls    r2, r0, #24
        bne     2f
        swi     0xFF
2:      subs    r0, r0, #1
        bl      count_down
        adds    r0, r0, #1
1:      pop     {r1}
        bx      r1
