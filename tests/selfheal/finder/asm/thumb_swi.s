@ An SWI in Thumb code at 0x08000500.
    .global _start
_start:
    .thumb
    .org 0x500
with_swi:
    swi 0x06
    bx lr
