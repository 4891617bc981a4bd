/*
 * The direct entry: the loader's way in when an earlier boot stage starts it
 * without UEFI, with the address of a flattened device tree in x0 (the
 * AArch64 boot protocol). Nobody has loaded the image at its link address,
 * so before any C++ runs this code
 *
 *   1. masks debug, SError, IRQ and FIQ;
 *   2. keeps x0..x3 in callee-saved registers;
 *   3. allows FP/SIMD at the current exception level: libfdt and libgcc,
 *      built without -mgeneral-regs-only, may use the SIMD registers, and a
 *      previous stage need not have enabled them (they trap at reset);
 *   4. clears the zero-initialised data, [_bss, _bss_end) of qvboot.lds
 *      (both 16-byte aligned there);
 *   5. applies the image's own R_AARCH64_RELATIVE relocations, found
 *      through _DYNAMIC (DT_RELA, DT_RELASZ, DT_RELAENT) as gnu-efi's start
 *      code finds them under UEFI: the image is linked at 0, so each entry
 *      stores load address + addend at load address + offset. Any other
 *      relocation type stops here (the build already rejects them, and
 *      without a console there is no way to say so);
 *   6. stores x0..x3 in qv_boot_args (initialised data, so step 4 does not
 *      touch it), which port::boot_args() hands out;
 *   7. switches to the loader's own stack, inside the zero data and so
 *      inside the loader's ".bootstrap" region;
 *   8. calls direct_main(), which runs the static constructors, selects the
 *      platform, locates the boot image and calls startup;
 *   9. spins should that ever return.
 *
 * qvimage finds the entry through the marker right in front of it: building
 * an arm64 image from a prebuilt stub needs no symbol table.
 */

#define R_AARCH64_RELATIVE 1027
#define DT_NULL 0
#define DT_RELA 7
#define DT_RELASZ 8
#define DT_RELAENT 9

	.section .text.qv_direct_entry, "ax", %progbits
	.balign 16
	.global qv_direct_entry_marker
qv_direct_entry_marker:
	/* 32 bytes; keep in step with formats/arm64_image.h. */
	.ascii "<< Qv direct entry follows >>"
	.byte 0, 0, 0

	.global qv_direct_entry
	.type qv_direct_entry, %function
qv_direct_entry:
	msr	daifset, #0xf
	mov	x19, x0
	mov	x20, x1
	mov	x21, x2
	mov	x22, x3

	/* FP/SIMD: CPACR_EL1.FPEN = 0b11 for EL1; at EL2 also clear
	   CPTR_EL2.TFP, at EL3 CPTR_EL3.TFP. */
	mrs	x9, CurrentEL
	ubfx	x9, x9, #2, #2
	cmp	x9, #2
	b.lt	1f
	b.gt	2f
	mrs	x10, cptr_el2
	bic	x10, x10, #(1 << 10)
	msr	cptr_el2, x10
	b	1f
2:	mrs	x10, cptr_el3
	bic	x10, x10, #(1 << 10)
	msr	cptr_el3, x10
1:	mrs	x10, cpacr_el1
	orr	x10, x10, #(3 << 20)
	msr	cpacr_el1, x10
	isb

	/* The zero data. */
	adrp	x0, _bss
	add	x0, x0, :lo12:_bss
	adrp	x1, _bss_end
	add	x1, x1, :lo12:_bss_end
3:	cmp	x0, x1
	b.hs	4f
	stp	xzr, xzr, [x0], #16
	b	3b
4:
	adrp	x0, ImageBase
	add	x0, x0, :lo12:ImageBase
	adrp	x1, _DYNAMIC
	add	x1, x1, :lo12:_DYNAMIC
	bl	qv_self_relocate
	cbnz	x0, qv_direct_stop

	adrp	x9, qv_boot_args
	add	x9, x9, :lo12:qv_boot_args
	stp	x19, x20, [x9]
	stp	x21, x22, [x9, #16]

	adrp	x9, qv_direct_stack_top
	add	x9, x9, :lo12:qv_direct_stack_top
	mov	sp, x9
	mov	x29, #0
	mov	x30, #0
	bl	_Z11direct_mainv	/* void direct_main() (loader/entry.h) */
qv_direct_stop:
	wfe
	b	qv_direct_stop
	.size qv_direct_entry, . - qv_direct_entry

/*
 * qv_self_relocate(x0 = load address, x1 = _DYNAMIC) -> x0: 0 done, 1 an
 * entry the relocator does not handle. A leaf: no stack.
 */
	.type qv_self_relocate, %function
qv_self_relocate:
	mov	x2, #0			/* table */
	mov	x3, #0			/* size in bytes */
	mov	x4, #24			/* entry size */
5:	ldp	x5, x6, [x1], #16
	cmp	x5, #DT_NULL
	b.eq	6f
	cmp	x5, #DT_RELA
	b.ne	7f
	add	x2, x0, x6
7:	cmp	x5, #DT_RELASZ
	csel	x3, x6, x3, eq
	cmp	x5, #DT_RELAENT
	csel	x4, x6, x4, eq
	b	5b
6:	cbz	x2, 9f			/* nothing to relocate */
	cmp	x4, #24
	b.ne	10f
	add	x3, x2, x3
8:	cmp	x2, x3
	b.hs	9f
	ldp	x5, x6, [x2]		/* r_offset, r_info */
	ldr	x7, [x2, #16]		/* r_addend */
	and	x6, x6, #0xffffffff
	mov	x8, #R_AARCH64_RELATIVE
	cmp	x6, x8
	b.ne	10f
	add	x7, x7, x0
	str	x7, [x0, x5]
	add	x2, x2, #24
	b	8b
9:	mov	x0, #0
	ret
10:	mov	x0, #1
	ret
	.size qv_self_relocate, . - qv_self_relocate

/* The direct entry's stack: 64 KiB, zero data of the loader. */
	.section .bss.qv_direct_stack, "aw", %nobits
	.balign 16
qv_direct_stack:
	.space 65536
qv_direct_stack_top:

	.section .note.GNU-stack, "", %progbits
