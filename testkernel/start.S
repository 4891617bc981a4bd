// Entry of the test kernel: the loader calls the ELF entry on the boot CPU,
// with the firmware's MMU and caches still on (or off at a direct start).
	.section .text.start, "ax"
	.global _start
_start:
	mrs	x9, daif
	msr	daifset, #0xf		// no firmware interrupt may run in here
	adrp	x10, entry_daif
	str	x9, [x10, :lo12:entry_daif]
	mov	x10, sp
	adrp	x11, entry_sp
	str	x10, [x11, :lo12:entry_sp]
	adrp	x9, __stack_top
	add	x9, x9, :lo12:__stack_top
	mov	sp, x9
	bl	tk_main
1:	wfe
	b	1b

	.section .data.entry, "aw"
	.balign 8
	.global entry_daif, entry_sp
entry_daif:	.quad 0
entry_sp:	.quad 0
