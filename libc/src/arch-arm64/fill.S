/*
 * The pair engine's fill: memset in 32-byte stp pairs of q registers, and
 * zero fills of whole blocks with DC ZVA where DCZID_EL0 allows it and the
 * block is the usual 64 bytes (other block sizes take the stores). Like
 * the copies, only for Normal cacheable memory (copy_engine.h).
 *
 *   pair_memset(x0 = dst, w1 = byte, x2 = n) -> x0
 *
 * Up to 64 bytes: pieces from both ends, overlapping in the middle. Above:
 * the first and the last 64 bytes are stored first, then the 64-byte
 * aligned blocks between them, 512 bytes per step, then single blocks.
 */

	.text

	.balign 64
	.global pair_memset
	.type pair_memset, %function
pair_memset:
	dup	v0.16b, w1
	add	x7, x0, x2		/* end */
	cmp	x2, #16
	b.hi	.Lover16
	fmov	x9, d0
	cmp	x2, #8
	b.lo	1f
	str	x9, [x0]
	str	x9, [x7, #-8]
	ret
1:	cmp	x2, #4
	b.lo	2f
	str	w9, [x0]
	str	w9, [x7, #-4]
	ret
2:	cbz	x2, .Ldone
	lsr	x5, x2, #1		/* 1..3 bytes: first, middle, last */
	strb	w9, [x0]
	strb	w9, [x0, x5]
	strb	w9, [x7, #-1]
.Ldone:
	ret

.Lover16:
	cmp	x2, #32
	b.hi	.Lover32
	str	q0, [x0]
	str	q0, [x7, #-16]
	ret
.Lover32:
	cmp	x2, #64
	b.hi	.Lover64
	stp	q0, q0, [x0]
	stp	q0, q0, [x7, #-32]
	ret
.Lover64:
	stp	q0, q0, [x0]
	stp	q0, q0, [x0, #32]
	stp	q0, q0, [x7, #-64]
	stp	q0, q0, [x7, #-32]
	cmp	x2, #128
	b.ls	.Ldone
	add	x3, x0, #63
	and	x3, x3, #~63		/* first whole block */
	and	x5, x7, #~63		/* end of the last whole block */
	sub	x5, x5, x3		/* > 0, a multiple of 64 */
	tst	w1, #0xff
	b.ne	.Lstores
	mrs	x9, dczid_el0
	and	x9, x9, #0x1f		/* DZP (bit 4) clear and 64-byte blocks: 4 */
	cmp	x9, #4
	b.ne	.Lstores
	subs	x5, x5, #512
	b.lo	2f
1:
	dc	zva, x3
	add	x3, x3, #64
	dc	zva, x3
	add	x3, x3, #64
	dc	zva, x3
	add	x3, x3, #64
	dc	zva, x3
	add	x3, x3, #64
	dc	zva, x3
	add	x3, x3, #64
	dc	zva, x3
	add	x3, x3, #64
	dc	zva, x3
	add	x3, x3, #64
	dc	zva, x3
	add	x3, x3, #64
	subs	x5, x5, #512
	b.hs	1b
2:	adds	x5, x5, #512
	b.eq	.Ldone
3:	dc	zva, x3
	add	x3, x3, #64
	subs	x5, x5, #64
	b.ne	3b
	ret

.Lstores:
	subs	x5, x5, #512
	b.lo	2f
1:
	stp	q0, q0, [x3], #512
	stp	q0, q0, [x3, #-480]
	stp	q0, q0, [x3, #-448]
	stp	q0, q0, [x3, #-416]
	stp	q0, q0, [x3, #-384]
	stp	q0, q0, [x3, #-352]
	stp	q0, q0, [x3, #-320]
	stp	q0, q0, [x3, #-288]
	stp	q0, q0, [x3, #-256]
	stp	q0, q0, [x3, #-224]
	stp	q0, q0, [x3, #-192]
	stp	q0, q0, [x3, #-160]
	stp	q0, q0, [x3, #-128]
	stp	q0, q0, [x3, #-96]
	stp	q0, q0, [x3, #-64]
	stp	q0, q0, [x3, #-32]
	subs	x5, x5, #512
	b.hs	1b
2:	adds	x5, x5, #512
	b.eq	.Ldone
3:	stp	q0, q0, [x3], #64
	stp	q0, q0, [x3, #-32]
	subs	x5, x5, #64
	b.ne	3b
	ret
	.size pair_memset, . - pair_memset

	.section .note.GNU-stack, "", %progbits
