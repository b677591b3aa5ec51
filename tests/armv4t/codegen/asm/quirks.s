@ quirks: instruction forms where the back-ends once disagreed, with the ARM7TDMI's results.
@ Reserved PSR bits (27-8) read as zero; multiplies with R15 as a destination leave R15 alone
@ and run on; empty register lists in LDM/STM, PUSH and POP transfer R15 alone and move the
@ base by 0x40 (a stored R15 is the address + 12 in ARM, + 6 in Thumb), in any mode, at the
@ word of an unaligned base, in any memory. Result word at
@ 0x02000000 (see tests/fixtures/README.md).
        .syntax unified
        .arm
        .include "check.inc"

        .equ SCRATCH, 0x02000480

        .text
        .global _start
_start:
        ldr     r9, =RESULT_ADDR
        mov     r0, #0
        str     r0, [r9]
        @ Targets reached only through a loaded R15, named here for the finder.
        cmp     r0, r0
        blne    ldm_ia_back
        blne    ldm_ib_back
        blne    ldm_da_back
        blne    ldm_db_back

        @ ---- MSR: reserved bits of the CPSR and SPSR read as zero.
        SETF    0
        mrs     r0, cpsr
        ldr     r2, =0x0000FF00
        msr     cpsr_x, r2
        mrs     r1, cpsr
        CHKR    r1, r0
        mrs     r0, cpsr
        ldr     r2, =0x00FF0000
        msr     cpsr_s, r2
        mrs     r1, cpsr
        CHKR    r1, r0
        mrs     r0, cpsr
        ldr     r2, =0x0F000000
        msr     cpsr_f, r2
        mrs     r1, cpsr
        bic     r0, r0, #0xF0000000
        CHKR    r1, r0
        ldr     r2, =0xFFFFFF1F
        msr     cpsr_fsxc, r2
        mrs     r1, cpsr
        CHK     r1, 0xF000001F
        SETF    0
        msr     cpsr_c, #0xD3           @ supervisor, interrupts off
        ldr     r2, =0xFFFFFF10
        msr     spsr_fsxc, r2
        mrs     r1, spsr
        CHK     r1, 0xF0000010
        ldr     r2, =0x00FFFF00
        msr     spsr_xs, r2
        mrs     r1, spsr
        CHK     r1, 0xF0000010
        msr     cpsr_c, #0x1F           @ back to system mode
        mrs     r1, cpsr
        and     r1, r1, #0xFF
        CHK     r1, 0x0000001F

        @ ---- Multiplies writing R15: the result is dropped, execution runs on.
        ldr     r0, =0x12345678
        ldr     r1, =0x9ABCDEF0
        mov     r2, #2
        mov     r3, #0
        .inst   0xE00F0190              @ mul pc, r0, r1
        add     r3, r3, #1
        .inst   0xE02F2190              @ mla pc, r0, r1, r2
        add     r3, r3, #1
        CHK     r3, 2
        mvn     r4, #0
        mov     r5, #1
        SETF    0x40000000
        .inst   0xE01F0594              @ muls pc, r4, r5: N from 0xFFFFFFFF
        CHKNZV  0x80000000
        .inst   0xE083F190              @ umull pc, r3, r0, r1
        CHK     r3, 0x0B00EA4E
        .inst   0xE08F3190              @ umull r3, pc, r0, r1
        CHK     r3, 0x242D2080
        .inst   0xE0C3F190              @ smull pc, r3, r0, r1
        CHK     r3, 0xF8CC93D6
        .inst   0xE0CF3190              @ smull r3, pc, r0, r1
        CHK     r3, 0x242D2080
        mov     r3, #0
        .inst   0xE0AF3190              @ umlal r3, pc, r0, r1
        CHK     r3, 0x242D2080
        mov     r3, #0
        .inst   0xE0EF3190              @ smlal r3, pc, r0, r1
        CHK     r3, 0x242D2080
        POOL

        @ ---- ARM STM with an empty list: R15 alone, base moves by 0x40.
        ldr     r4, =SCRATCH
        mov     r0, r4
stm_ia: .inst   0xE8A00000              @ stmia r0!, {}
        ldr     r1, [r4]
        ldr     r2, =stm_ia + 12
        CHKR    r1, r2
        sub     r1, r0, r4
        CHK     r1, 0x40
        mov     r0, r4
stm_ib: .inst   0xE9A00000              @ stmib r0!, {}
        ldr     r1, [r4, #4]
        ldr     r2, =stm_ib + 12
        CHKR    r1, r2
        sub     r1, r0, r4
        CHK     r1, 0x40
        mov     r0, r4
stm_db: .inst   0xE9200000              @ stmdb r0!, {}
        ldr     r1, [r4, #-0x40]
        ldr     r2, =stm_db + 12
        CHKR    r1, r2
        sub     r1, r4, r0
        CHK     r1, 0x40
        mov     r0, r4
stm_da: .inst   0xE8200000              @ stmda r0!, {}
        ldr     r1, [r4, #-0x3C]
        ldr     r2, =stm_da + 12
        CHKR    r1, r2
        sub     r1, r4, r0
        CHK     r1, 0x40
        mov     r0, r4
        .inst   0xE8800000              @ stmia r0, {}: no writeback
        CHKR    r0, r4
        POOL

        @ ---- ARM LDM with an empty list: R15 alone from the first address.
        mov     r0, r4
        adr     r1, ldm_ia_back
        str     r1, [r4]
        .inst   0xE8B00000              @ ldmia r0!, {}
        FAIL
ldm_ia_back:
        sub     r1, r0, r4
        CHK     r1, 0x40
        mov     r0, r4
        adr     r1, ldm_ib_back
        str     r1, [r4, #4]
        .inst   0xE9B00000              @ ldmib r0!, {}
        FAIL
ldm_ib_back:
        sub     r1, r0, r4
        CHK     r1, 0x40
        mov     r0, r4
        adr     r1, ldm_da_back
        str     r1, [r4, #-0x3C]
        .inst   0xE8300000              @ ldmda r0!, {}
        FAIL
ldm_da_back:
        sub     r1, r4, r0
        CHK     r1, 0x40
        mov     r0, r4
        adr     r1, ldm_db_back
        str     r1, [r4, #-0x40]
        .inst   0xE9300000              @ ldmdb r0!, {}
        FAIL
ldm_db_back:
        sub     r1, r4, r0
        CHK     r1, 0x40
        POOL

        @ ---- Thumb PUSH and STMIA with an empty list, at both halfword alignments.
        THUMB_BEGIN
        mov     r4, sp
        .balign 4
tpush0: .hword  0xB400                  @ push {}
        mov     r5, sp
        ldr     r6, [r5]
        .balign 4
        nop
tpush1: .hword  0xB400                  @ push {}
        mov     r7, sp
        ldr     r3, [r7]
        mov     sp, r4
        ldr     r0, =SCRATCH
tstm:   .hword  0xC000                  @ stmia r0!, {}
        ldr     r2, =SCRATCH
        ldr     r1, [r2]
        subs    r0, r0, r2
        THUMB_END
        sub     r2, r4, r5
        CHK     r2, 0x40
        ldr     r2, =tpush0 + 6
        CHKR    r6, r2
        sub     r2, r5, r7
        CHK     r2, 0x40
        ldr     r2, =tpush1 + 6
        CHKR    r3, r2
        CHK     r0, 0x40
        ldr     r2, =tstm + 6
        CHKR    r1, r2
        POOL

        @ ---- Thumb POP and LDMIA with an empty list: R15 from [base], base + 0x40.
        THUMB_BEGIN
        cmp     r0, r0
        beq     1f
        bl      tpop_back
        bl      tldm_back
1:      mov     r4, sp
        ldr     r0, =SCRATCH
        mov     sp, r0
        ldr     r1, =tpop_back
        str     r1, [r0]
        .hword  0xBC00                  @ pop {}
        b       .
tpop_back:
        mov     r5, sp
        mov     sp, r4
        ldr     r0, =SCRATCH
        ldr     r1, =tldm_back + 1      @ bit 0 is ignored: the state stays Thumb
        str     r1, [r0]
        .hword  0xC800                  @ ldmia r0!, {}
        b       .
tldm_back:
        ldr     r2, =SCRATCH
        subs    r6, r0, r2
        subs    r5, r5, r2
        THUMB_END
        CHK     r5, 0x40
        CHK     r6, 0x40
        POOL

        @ ---- Thumb PUSH and POP with an empty list as programs use them: in IRQ mode with SP
        @ off its word (the transfer takes the word, SP keeps its low bits), a POP right after
        @ the PUSH (R15 comes back as the PUSH's address + 6) and a POP of R15 alone; in
        @ Supervisor mode with SP in video memory and in ROM.
        mrs     r8, cpsr
        bic     r0, r8, #0x1F
        orr     r0, r0, #0x12
        msr     cpsr_c, r0
        mov     r9, sp
        ldr     r0, =SCRATCH + 0x102
        mov     sp, r0
        THUMB_BEGIN
        cmp     r0, r0
        beq     1f
        bl      tq_pp_back
        bl      tq_pc_back
        bl      tq_vram_back
        bl      tq_rom_back
        .balign 4
1:      nop
tq_push: .hword 0xB400                  @ push {}: [SCRATCH + 0xC0] = tq_push + 6
        mov     r1, sp
        ldr     r2, =SCRATCH + 0xC0
        ldr     r2, [r2]
        .balign 4
tq_pp:  .hword  0xB400                  @ push {}
        .hword  0xBC00                  @ pop {}: R15 = tq_pp + 6, SP back
        b       .
tq_pp_back:
        mov     r3, sp
        ldr     r0, =tq_pc_back
        str     r0, [sp, #0]
        .hword  0xBD00                  @ pop {pc}: R15 alone, SP + 4
        b       .
tq_pc_back:
        mov     r4, sp
        THUMB_END
        mov     sp, r9
        msr     cpsr_c, r8
        CHK     r1, SCRATCH + 0xC2
        CHK     r2, tq_push + 6
        CHK     r3, SCRATCH + 0xC2
        CHK     r4, SCRATCH + 0xC6
        POOL
        bic     r0, r8, #0x1F
        orr     r0, r0, #0x13
        msr     cpsr_c, r0
        mov     r9, sp
        ldr     r0, =0x06000100
        mov     sp, r0
        THUMB_BEGIN
        .balign 4
tq_vram: .hword 0xB400                  @ push {}: [0x060000C0] = tq_vram + 6
        .hword  0xBC00                  @ pop {}: back at tq_vram + 6
        b       .
tq_vram_back:
        mov     r1, sp
        ldr     r2, =0x060000C0
        ldr     r2, [r2]
        ldr     r0, =tq_rom_word
        mov     sp, r0
        .hword  0xBC00                  @ pop {}: R15 from the word in ROM, SP + 0x40
        b       .
        .balign 4
tq_rom_word:
        .word   tq_rom_back
tq_rom_back:
        mov     r3, sp
        THUMB_END
        mov     sp, r9
        msr     cpsr_c, r8
        CHK     r1, 0x06000100
        CHK     r2, tq_vram + 6
        CHK     r3, tq_rom_word + 0x40
        b       report_pass

        RESULT_ROUTINES
