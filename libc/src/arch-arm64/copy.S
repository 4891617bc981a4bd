/*
 * The pair engine's copies: memcpy and memmove in 32-byte ldp/stp pairs of
 * q registers, for memory that is Normal and cacheable (misaligned
 * accesses allowed). With the MMU off every access is a Device access,
 * which must be aligned: there the word engine (string.cpp) runs instead;
 * copy_engine.h says who picks which.
 *
 *   pair_memcpy(x0 = dst, x1 = src, x2 = n) -> x0
 *   pair_memmove(x0 = dst, x1 = src, x2 = n) -> x0
 *
 * Up to 128 bytes: the first and the last piece of the widest size that
 * fits, overlapping in the middle, every load before the first store (so
 * the short path serves memmove in both directions). Above: the first 32
 * (forward) or 64 (backward) and the last 64 or 32 bytes are loaded up
 * front and stored last, and the rest is copied from the 16-byte aligned
 * destination in steps of 512 bytes (two halves of 256, each all loads
 * before its stores; the address updates ride on the first access of a
 * step), then in 64-byte steps whose last one may run into the end piece.
 * In a forward step every store lands below the bytes still to be read
 * when the destination lies below the source; backward steps take the
 * upper half first, so stores land above what is still to be read.
 *
 * Only caller-saved registers: x3-x10, q0-q7, q16-q29.
 */

	.text

	.balign 64
	.global pair_memmove
	.type pair_memmove, %function
pair_memmove:
	sub	x9, x0, x1
	cmp	x9, x2
	b.lo	.Lbackward		/* the destination starts inside the source */
	/* apart, or below the source: forward, as memcpy */

	.global pair_memcpy
	.type pair_memcpy, %function
pair_memcpy:
	cmp	x2, #128
	b.hi	.Lforward
.Lshort:
	add	x6, x1, x2		/* source end */
	add	x7, x0, x2		/* destination end */
	cmp	x2, #16
	b.ls	.Lupto16
	cmp	x2, #64
	b.hi	.Lupto128
	cmp	x2, #32
	b.hi	.Lupto64
	ldr	q0, [x1]
	ldr	q1, [x6, #-16]
	str	q0, [x0]
	str	q1, [x7, #-16]
	ret
.Lupto64:
	ldp	q0, q1, [x1]
	ldp	q2, q3, [x6, #-32]
	stp	q0, q1, [x0]
	stp	q2, q3, [x7, #-32]
	ret
.Lupto128:
	ldp	q0, q1, [x1]
	ldp	q2, q3, [x1, #32]
	ldp	q4, q5, [x6, #-64]
	ldp	q6, q7, [x6, #-32]
	stp	q0, q1, [x0]
	stp	q2, q3, [x0, #32]
	stp	q4, q5, [x7, #-64]
	stp	q6, q7, [x7, #-32]
	ret
.Lupto16:
	cmp	x2, #8
	b.lo	.Lupto7
	ldr	x3, [x1]
	ldr	x4, [x6, #-8]
	str	x3, [x0]
	str	x4, [x7, #-8]
	ret
.Lupto7:
	cmp	x2, #4
	b.lo	.Lupto3
	ldr	w3, [x1]
	ldr	w4, [x6, #-4]
	str	w3, [x0]
	str	w4, [x7, #-4]
	ret
.Lupto3:
	cbz	x2, .Lreturn
	lsr	x5, x2, #1		/* 1..3 bytes: first, middle, last */
	ldrb	w3, [x1]
	ldrb	w4, [x1, x5]
	ldrb	w8, [x6, #-1]
	strb	w3, [x0]
	strb	w4, [x0, x5]
	strb	w8, [x7, #-1]
.Lreturn:
	ret

.Lforward:
	add	x6, x1, x2
	add	x7, x0, x2
	ldp	q16, q17, [x1]		/* first 32 bytes */
	ldp	q18, q19, [x6, #-64]	/* last 64 bytes */
	ldp	q20, q21, [x6, #-32]
	neg	x9, x0
	and	x9, x9, #15		/* up to the aligned destination, 0..15 */
	add	x3, x0, x9
	add	x4, x1, x9
	sub	x5, x2, x9
	sub	x5, x5, #64		/* bytes up to the last 64, > 0 */
	subs	x5, x5, #512
	b.lo	2f
1:
	ldp	q0, q1, [x4], #512
	ldp	q2, q3, [x4, #-480]
	ldp	q4, q5, [x4, #-448]
	ldp	q6, q7, [x4, #-416]
	ldp	q22, q23, [x4, #-384]
	ldp	q24, q25, [x4, #-352]
	ldp	q26, q27, [x4, #-320]
	ldp	q28, q29, [x4, #-288]
	stp	q0, q1, [x3], #512
	stp	q2, q3, [x3, #-480]
	stp	q4, q5, [x3, #-448]
	stp	q6, q7, [x3, #-416]
	stp	q22, q23, [x3, #-384]
	stp	q24, q25, [x3, #-352]
	stp	q26, q27, [x3, #-320]
	stp	q28, q29, [x3, #-288]
	ldp	q0, q1, [x4, #-256]
	ldp	q2, q3, [x4, #-224]
	ldp	q4, q5, [x4, #-192]
	ldp	q6, q7, [x4, #-160]
	ldp	q22, q23, [x4, #-128]
	ldp	q24, q25, [x4, #-96]
	ldp	q26, q27, [x4, #-64]
	ldp	q28, q29, [x4, #-32]
	stp	q0, q1, [x3, #-256]
	stp	q2, q3, [x3, #-224]
	stp	q4, q5, [x3, #-192]
	stp	q6, q7, [x3, #-160]
	stp	q22, q23, [x3, #-128]
	stp	q24, q25, [x3, #-96]
	stp	q26, q27, [x3, #-64]
	stp	q28, q29, [x3, #-32]
	subs	x5, x5, #512
	b.hs	1b
2:	adds	x5, x5, #512
	b.eq	4f
3:	ldp	q0, q1, [x4], #64
	ldp	q2, q3, [x4, #-32]
	stp	q0, q1, [x3], #64
	stp	q2, q3, [x3, #-32]
	subs	x5, x5, #64
	b.hi	3b
4:	stp	q18, q19, [x7, #-64]
	stp	q20, q21, [x7, #-32]
	stp	q16, q17, [x0]
	ret

.Lbackward:
	cmp	x2, #128
	b.ls	.Lshort
	add	x6, x1, x2
	add	x7, x0, x2
	ldp	q16, q17, [x1]		/* first 64 bytes */
	ldp	q18, q19, [x1, #32]
	ldp	q20, q21, [x6, #-32]	/* last 32 bytes */
	and	x9, x7, #15		/* above the aligned destination end, 0..15 */
	sub	x3, x7, x9
	sub	x4, x6, x9
	sub	x5, x2, x9
	sub	x5, x5, #64		/* bytes down to the first 64, > 0 */
	subs	x5, x5, #512
	b.lo	2f
1:
	ldp	q0, q1, [x4, #-32]
	ldp	q2, q3, [x4, #-64]
	ldp	q4, q5, [x4, #-96]
	ldp	q6, q7, [x4, #-128]
	ldp	q22, q23, [x4, #-160]
	ldp	q24, q25, [x4, #-192]
	ldp	q26, q27, [x4, #-224]
	ldp	q28, q29, [x4, #-256]
	stp	q0, q1, [x3, #-32]
	stp	q2, q3, [x3, #-64]
	stp	q4, q5, [x3, #-96]
	stp	q6, q7, [x3, #-128]
	stp	q22, q23, [x3, #-160]
	stp	q24, q25, [x3, #-192]
	stp	q26, q27, [x3, #-224]
	stp	q28, q29, [x3, #-256]
	ldp	q0, q1, [x4, #-512]!
	ldp	q2, q3, [x4, #32]
	ldp	q4, q5, [x4, #64]
	ldp	q6, q7, [x4, #96]
	ldp	q22, q23, [x4, #128]
	ldp	q24, q25, [x4, #160]
	ldp	q26, q27, [x4, #192]
	ldp	q28, q29, [x4, #224]
	stp	q0, q1, [x3, #-512]!
	stp	q2, q3, [x3, #32]
	stp	q4, q5, [x3, #64]
	stp	q6, q7, [x3, #96]
	stp	q22, q23, [x3, #128]
	stp	q24, q25, [x3, #160]
	stp	q26, q27, [x3, #192]
	stp	q28, q29, [x3, #224]
	subs	x5, x5, #512
	b.hs	1b
2:	adds	x5, x5, #512
	b.eq	4f
3:	ldp	q2, q3, [x4, #-32]
	ldp	q0, q1, [x4, #-64]!
	stp	q2, q3, [x3, #-32]
	stp	q0, q1, [x3, #-64]!
	subs	x5, x5, #64
	b.hi	3b
4:	stp	q20, q21, [x7, #-32]
	stp	q16, q17, [x0]
	stp	q18, q19, [x0, #32]
	ret
	.size pair_memcpy, . - pair_memcpy
	.size pair_memmove, . - pair_memmove

	.section .note.GNU-stack, "", %progbits
