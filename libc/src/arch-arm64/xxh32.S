/*
 * xxHash32's stripes (formats/xxhash32.h) in the four lanes of one vector
 * register: the pair engine's SIMD, so only where that engine runs
 * (FP/SIMD enabled, Normal memory: the loads may be misaligned).
 *
 *   pair_xxh32_stripes(x0 = uint32_t v[4], x1 = p, x2 = n) -> x0 = bytes taken
 *
 * Each 16-byte stripe s updates the lanes: v = rotl(v + s * prime2, 13) *
 * prime1. Two stripes per step, then one if n holds an odd number; the
 * bytes taken are n rounded down to 16. Only caller-saved registers:
 * x3-x5, v0-v5.
 */

	.text

	.balign 16
	.global pair_xxh32_stripes
	.type pair_xxh32_stripes, %function
pair_xxh32_stripes:
	lsr	x3, x2, #5		/* steps of two stripes */
	ld1	{v0.4s}, [x0]
	mov	w4, #0xca77
	movk	w4, #0x85eb, lsl #16
	dup	v2.4s, w4		/* prime2 */
	mov	w5, #0x79b1
	movk	w5, #0x9e37, lsl #16
	dup	v4.4s, w5		/* prime1 */
	cbz	x3, 2f
1:	ldp	q1, q5, [x1], #32
	mla	v0.4s, v1.4s, v2.4s
	shl	v3.4s, v0.4s, #13
	sri	v3.4s, v0.4s, #19
	mul	v0.4s, v3.4s, v4.4s
	mla	v0.4s, v5.4s, v2.4s
	shl	v3.4s, v0.4s, #13
	sri	v3.4s, v0.4s, #19
	mul	v0.4s, v3.4s, v4.4s
	subs	x3, x3, #1
	b.ne	1b
2:	tbz	x2, #4, 3f
	ldr	q1, [x1]
	mla	v0.4s, v1.4s, v2.4s
	shl	v3.4s, v0.4s, #13
	sri	v3.4s, v0.4s, #19
	mul	v0.4s, v3.4s, v4.4s
3:	st1	{v0.4s}, [x0]
	and	x0, x2, #~15
	ret
	.size pair_xxh32_stripes, . - pair_xxh32_stripes

	.section .note.GNU-stack, "", %progbits
