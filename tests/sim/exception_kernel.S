// A kernel of one page that takes exceptions into its own vectors:
// it installs them (VBAR of its level), takes an SVC and an alignment
// fault (an exclusive load from an address that is not a multiple of 8,
// which faults whatever SCTLR.A says) and returns from both (the fault's
// handler steps over the load), then ends with the
// semihosting exit call. Each handler entry stores ESR, ELR, SPSR and FAR
// of the level into the record, the first exception at record[0-3], the
// second at record[4-7]; record[8] counts the instructions after each
// exception that ran (2 when it returned from both). The exit status is
// record[8]; a test picks another word by patching the load at `result`.
// Every other vector exits with status 0xbad. Linked at 0x80400000, as
// the tests' kernels are (the kernel info page follows at 0x80401000).
    .text
    .globl _start
_start:
    adr   x0, vectors
    mrs   x1, CurrentEL
    cmp   x1, #8
    b.ne  1f
    msr   vbar_el2, x0
    b     2f
1:  msr   vbar_el1, x0
2:  isb
    adr   x21, record         // the handler's cursor
    mov   x22, x21
    mov   x20, #0
    svc   #0x2a
    add   x20, x20, #1
    add   x3, x22, #73        // not a multiple of 8
    ldxr  x4, [x3]
    add   x20, x20, #1
    str   x20, [x22, #64]
result:
    ldr   x2, [x22, #64]
exit:
    adr   x1, block
    str   x2, [x1, #8]
    mov   x0, #0x18           // SYS_EXIT
    hlt   #0xf000
    b     .
    .balign 8
block:  .quad 0x20026, 0      // ADP_Stopped_ApplicationExit, status
record: .fill 12, 8, 0

    .balign 2048
vectors:
    .rept 4                   // the current level on SP_EL0
    mov   x2, #0xbad
    b     exit
    .balign 128
    .endr
    // The current level on its own stack pointer: synchronous.
    mrs   x9, CurrentEL
    cmp   x9, #8
    b.ne  3f
    mrs   x10, esr_el2
    mrs   x11, elr_el2
    mrs   x12, spsr_el2
    mrs   x13, far_el2
    b     4f
3:  mrs   x10, esr_el1
    mrs   x11, elr_el1
    mrs   x12, spsr_el1
    mrs   x13, far_el1
4:  stp   x10, x11, [x21], #16
    stp   x12, x13, [x21], #16
    lsr   x9, x10, #26        // the exception class
    cmp   x9, #0x15           // an SVC returns to the next instruction as it is
    b.eq  6f
    add   x11, x11, #4        // a data abort: past the load
    mrs   x9, CurrentEL
    cmp   x9, #8
    b.ne  5f
    msr   elr_el2, x11
    b     6f
5:  msr   elr_el1, x11
6:  eret
    .balign 128
    .rept 11                  // IRQ, FIQ, SError; the lower levels
    mov   x2, #0xbad
    b     exit
    .balign 128
    .endr
