@ Compare-and-branch bounds recorded for branch targets.
    .global _start
_start:
    .arm
bls_bound:
    cmp r2, #7
    bls cases
    bx lr
bcc_zero:
    cmp r2, #0
    bcc nothing
    bx lr
bcc_five:
    cmp r2, #5
    bcc below_five
    bx lr
beq_none:
    cmp r2, #5
    beq equal_five
    bx lr
cases:
    bx lr
nothing:
    bx lr
below_five:
    bx lr
equal_five:
    bx lr
