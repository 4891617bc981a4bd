/*
 * A minimal kernel that qvboot starts: copy this folder to begin your own.
 *
 * What the loader needs from a kernel (docs/kernel-handoff.md has the whole
 * contract):
 *   - an ELF64 little-endian AArch64 executable whose loadable segments lie
 *     in free RAM (see kernel.ld for the addresses that are free in QEMU's
 *     virt machine under its UEFI firmware);
 *   - a kernel info page: 4096 bytes, page-aligned, marked by a program
 *     header of type 0x10 (section .kip below);
 *   - a kernel options record: 192 bytes, marked by a program header of
 *     type 0x11 (section .kopt below).
 *
 * The loader calls _start like a C function without arguments: no register
 * carries information. The kernel finds what the loader wrote through its
 * own info page, at its link address.
 *
 * This one prints what it received on the PL011 UART of QEMU's virt
 * machine and ends QEMU through semihosting (status 0). On a board, replace
 * the UART address and the exit.
 */

	.equ	UART_BASE, 0x09000000	/* PL011 of QEMU's virt machine */
	.equ	UART_DR, 0x00		/* data register */
	.equ	UART_FR, 0x18		/* flag register */
	.equ	UART_FR_TXFF, 5		/* bit: transmit FIFO full */

	.equ	KIP_MBI, 0x1c0		/* module information block address */
	.equ	KIP_PAGER_ENTRY, 0x48	/* root pager entry */
	.equ	KIP_TASK_ENTRY, 0x88	/* root task entry */
	.equ	KIP_MD_SLOTS, 0xa8
	.equ	KIP_MD_AREA, 0xac
	.equ	MBI_MODS, 0x10		/* address of the first module entry */
	.equ	MBI_COUNT, 0x18		/* number of module entries */
	.equ	MOD_CMDLINE, 0x18	/* in a 32-byte module entry */
	.equ	KOPT_FLAGS, 0x08

	.section .text.start, "ax"
	.global	_start
_start:
	msr	daifset, #0xf		/* under UEFI the firmware's interrupts may be on */
	adrp	x9, stack_top
	add	x9, x9, :lo12:stack_top
	mov	sp, x9
	adrp	x19, kip		/* the info page, filled in by the loader */
	add	x19, x19, :lo12:kip

	adr	x0, s_hello
	bl	puts
	mrs	x0, CurrentEL
	lsr	x0, x0, #2
	bl	put_hex
	bl	newline

	adr	x0, s_kip
	bl	puts
	mov	x0, x19
	bl	put_hex
	bl	newline

	adr	x0, s_mbi		/* the module information block */
	bl	puts
	ldr	x20, [x19, #KIP_MBI]
	mov	x0, x20
	bl	put_hex
	adr	x0, s_mods
	bl	puts
	ldr	w0, [x20, #MBI_COUNT]
	bl	put_hex
	bl	newline

	adr	x0, s_cmdline		/* entry 0 is the kernel: its command line */
	bl	puts
	ldr	x1, [x20, #MBI_MODS]
	ldr	x0, [x1, #MOD_CMDLINE]
	bl	puts
	bl	newline

	adr	x0, s_pager
	bl	puts
	ldr	x0, [x19, #KIP_PAGER_ENTRY]
	bl	put_hex
	adr	x0, s_task
	bl	puts
	ldr	x0, [x19, #KIP_TASK_ENTRY]
	bl	put_hex
	bl	newline

	/* Memory descriptors: the loader writes no count; unused slots stay 0. */
	ldr	w1, [x19, #KIP_MD_AREA]
	add	x21, x19, x1
	ldr	w22, [x19, #KIP_MD_SLOTS]
	mov	x23, #0
1:	cmp	x23, x22
	b.hs	2f
	add	x0, x21, x23, lsl #4	/* 16 bytes per descriptor */
	ldr	x0, [x0]
	cbz	x0, 2f
	add	x23, x23, #1
	b	1b
2:	adr	x0, s_mds
	bl	puts
	mov	x0, x23
	bl	put_hex
	bl	newline

	adr	x0, s_flags
	bl	puts
	adrp	x0, kopt
	add	x0, x0, :lo12:kopt
	ldr	w0, [x0, #KOPT_FLAGS]
	bl	put_hex
	bl	newline

	adr	x0, s_done
	bl	puts

	/* Semihosting SYS_EXIT (QEMU with -semihosting): status 0. */
	mov	x0, #0x18
	adr	x1, exit_block
	hlt	#0xf000
3:	wfe
	b	3b

/* putc(w0): one byte to the UART, "\n" as "\r\n". Uses x9, x10. */
putc:
	mov	x10, #UART_BASE
	cmp	w0, #'\n'
	b.ne	5f
	mov	w9, #'\r'
4:	ldr	w11, [x10, #UART_FR]
	tbnz	w11, #UART_FR_TXFF, 4b
	str	w9, [x10, #UART_DR]
5:	ldr	w11, [x10, #UART_FR]
	tbnz	w11, #UART_FR_TXFF, 5b
	str	w0, [x10, #UART_DR]
	ret

/* puts(x0): a NUL-terminated string. */
puts:
	stp	x29, x30, [sp, #-32]!
	str	x19, [sp, #16]
	mov	x19, x0
6:	ldrb	w0, [x19], #1
	cbz	w0, 7f
	bl	putc
	b	6b
7:	ldr	x19, [sp, #16]
	ldp	x29, x30, [sp], #32
	ret

/* put_hex(x0): sixteen hex digits. */
put_hex:
	stp	x29, x30, [sp, #-32]!
	stp	x19, x20, [sp, #16]
	mov	x19, x0
	mov	x20, #60
8:	lsr	x0, x19, x20
	and	x0, x0, #0xf
	cmp	x0, #10
	add	x1, x0, #'0'
	add	x0, x0, #('a' - 10)
	csel	x0, x1, x0, lo
	bl	putc
	subs	x20, x20, #4
	b.pl	8b
	ldp	x19, x20, [sp, #16]
	ldp	x29, x30, [sp], #32
	ret

newline:
	mov	w0, #'\n'
	b	putc

s_hello:	.asciz	"kernel-template: hello, entered at EL "
s_kip:		.asciz	"kernel-template: info page at "
s_mbi:		.asciz	"kernel-template: module information block at "
s_mods:		.asciz	", modules: "
s_cmdline:	.asciz	"kernel-template: command line: "
s_pager:	.asciz	"kernel-template: root pager entry "
s_task:		.asciz	", root task entry "
s_mds:		.asciz	"kernel-template: memory descriptors: "
s_flags:	.asciz	"kernel-template: options flags: "
s_done:		.asciz	"kernel-template: done\n"
	.balign	8
exit_block:	.quad	0x20026, 0	/* ADP_Stopped_ApplicationExit, status */

/*
 * The kernel info page. The loader checks the magic (only when there is no
 * type 0x10 program header) and the version word, reads the node, the
 * descriptor slots and area and the string area, and writes the rest.
 * Offsets are from the page start; every field is little-endian.
 */
	.section .kip, "aw"
	.balign	4096
	.global	kip
kip:
	.org	0x000
	.word	0x4be67651		/* magic: 'Q' 'v' 0xe6 'K' */
	.org	0x008
	.word	0x87014444		/* version: byte 0x0a is yours, the rest fixed */
	.org	0x010
	.byte	0x70			/* string area at 16 * 0x70 = 0x700 */
	.org	0x019
	.byte	0			/* node of this page */
	.org	0x0a8
	.word	64			/* memory descriptor slots ... */
	.word	0x300			/* ... starting here (at least 0x2f8) */
	.org	0x700			/* the slots end here: 0x300 + 64 * 16 */
	.asciz	"kernel-template 1.0"	/* version text */
	/* feature strings go here, e.g. .asciz "arm:hyp" for a kernel that
	   must be entered at EL2 */
	.byte	0			/* the empty string ends the list */
	.org	0x1000

/*
 * The kernel options record of node 0. The loader checks magic and
 * version and writes flags, values, the console description and the CPU
 * release address.
 */
	.section .kopt, "aw"
	.balign	64
	.global	kopt
kopt:
	.org	0x00
	.word	0x51764b43		/* magic: 'C' 'K' 'v' 'Q' */
	.word	4			/* version */
	.org	0xbc
	.word	0			/* node */
	.org	0xc0

	.section .bss, "aw", %nobits
	.balign	16
	.skip	16384
stack_top:
