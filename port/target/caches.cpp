// The MMU and caches of the direct entry, at EL1, EL2 or EL3.
//
// On: the tables are written with the caches off, so they are in memory
// already; TLBs invalidated, MAIR/TCR/TTBR0 set, then SCTLR with M, C and
// I set and A (alignment checking) and WXN clear. Off: qv_caches_off
// below, one leaf of assembly that touches no memory: with the D-cache off
// a store of the loader's own (say to its stack) would go to memory while
// an older dirty line of the same address could still be written back
// over it later.
#include "port/port.h"

namespace {

uint64_t saved_sctlr;   // as caches_on found it
unsigned el_on;         // 0: the caches are not on

#define QV_SYSREG_READ(name)                                                               \
  uint64_t read_##name() {                                                                 \
    uint64_t v;                                                                            \
    __asm__ volatile("mrs %0, " #name : "=r"(v));                                          \
    return v;                                                                              \
  }
#define QV_SYSREG_WRITE(name)                                                              \
  void write_##name(uint64_t v) { __asm__ volatile("msr " #name ", %0\n\tisb" ::"r"(v) : "memory"); }

QV_SYSREG_READ(sctlr_el1)
QV_SYSREG_READ(sctlr_el2)
QV_SYSREG_READ(sctlr_el3)
QV_SYSREG_READ(hcr_el2)
QV_SYSREG_WRITE(sctlr_el1)
QV_SYSREG_WRITE(sctlr_el2)
QV_SYSREG_WRITE(sctlr_el3)
QV_SYSREG_WRITE(tcr_el1)
QV_SYSREG_WRITE(tcr_el2)
QV_SYSREG_WRITE(tcr_el3)
QV_SYSREG_WRITE(mair_el1)
QV_SYSREG_WRITE(mair_el2)
QV_SYSREG_WRITE(mair_el3)
QV_SYSREG_WRITE(ttbr0_el1)
QV_SYSREG_WRITE(ttbr0_el2)
QV_SYSREG_WRITE(ttbr0_el3)

constexpr uint64_t sctlr_m = 1, sctlr_a = 2, sctlr_c = 4, sctlr_i = 1u << 12, sctlr_wxn = 1u << 19;
constexpr uint64_t hcr_e2h = 1ull << 34;

// T0SZ 25 (39 bits), inner and outer write-back write-allocate walks, inner
// shareable, 4 KiB granule.
constexpr uint64_t tcr_common = 25 | (1u << 8) | (1u << 10) | (3u << 12);

} // namespace

extern "C" void qv_caches_off(uint64_t sctlr, uint64_t el);

namespace port {

const char *caches_on(uint64_t root_pa, uint64_t mair) {
  if (el_on) return nullptr;
  unsigned el = unsigned(current_el() >> 2) & 3;
  uint64_t mmfr0 = read_sysreg(Sysreg::ID_AA64MMFR0_EL1);
  if (((mmfr0 >> 28) & 0xf) == 0xf) return "the processor has no 4 KiB translation granule";
  uint64_t pa_range = mmfr0 & 0xf;
  if (pa_range > 5) pa_range = 5;   // 48 bits: as far as this map needs
  if (el == 0) return "the loader runs at EL0";
  if (el == 2 && (read_hcr_el2() & hcr_e2h)) return "EL2 runs with E2H set";
  // The tables are in memory; no stale instruction lines survive.
  __asm__ volatile("dsb sy\n\tic iallu\n\tdsb sy\n\tisb" ::: "memory");
  switch (el) {
  case 1:
    saved_sctlr = read_sctlr_el1();
    __asm__ volatile("tlbi vmalle1\n\tdsb sy\n\tisb" ::: "memory");
    write_mair_el1(mair);
    // TTBR1 walks off (EPD1), its granule given as 4 KiB all the same.
    write_tcr_el1(tcr_common | (1u << 23) | (2ull << 30) | (pa_range << 32));
    write_ttbr0_el1(root_pa);
    write_sctlr_el1((saved_sctlr | sctlr_m | sctlr_c | sctlr_i) & ~(sctlr_a | sctlr_wxn));
    break;
  case 2:
    saved_sctlr = read_sctlr_el2();
    __asm__ volatile("tlbi alle2\n\tdsb sy\n\tisb" ::: "memory");
    write_mair_el2(mair);
    write_tcr_el2(tcr_common | (1u << 31) | (1u << 23) | (pa_range << 16));
    write_ttbr0_el2(root_pa);
    write_sctlr_el2((saved_sctlr | sctlr_m | sctlr_c | sctlr_i) & ~(sctlr_a | sctlr_wxn));
    break;
  default:
    saved_sctlr = read_sctlr_el3();
    __asm__ volatile("tlbi alle3\n\tdsb sy\n\tisb" ::: "memory");
    write_mair_el3(mair);
    write_tcr_el3(tcr_common | (1u << 31) | (1u << 23) | (pa_range << 16));
    write_ttbr0_el3(root_pa);
    write_sctlr_el3((saved_sctlr | sctlr_m | sctlr_c | sctlr_i) & ~(sctlr_a | sctlr_wxn));
    break;
  }
  el_on = el;
  return nullptr;
}

void caches_off() {
  if (!el_on) return;
  qv_caches_off(saved_sctlr, el_on);
  el_on = 0;
}

} // namespace port

// qv_caches_off(x0 = SCTLR to restore, x1 = exception level): D-cache off
// (the MMU stays on, so nothing is allocated any more), every data or
// unified cache level up to the point of coherency cleaned and invalidated
// by set and way, then the saved SCTLR, then I-cache and TLBs invalidated.
// Registers only.
__asm__(R"(
	.text
	.balign 16
	.type qv_caches_off, %function
	.global qv_caches_off
qv_caches_off:
	cmp	x1, #2
	b.eq	1f
	b.gt	2f
	mrs	x2, sctlr_el1
	bic	x2, x2, #4
	msr	sctlr_el1, x2
	b	3f
1:	mrs	x2, sctlr_el2
	bic	x2, x2, #4
	msr	sctlr_el2, x2
	b	3f
2:	mrs	x2, sctlr_el3
	bic	x2, x2, #4
	msr	sctlr_el3, x2
3:	isb
	dsb	sy
	mrs	x3, clidr_el1
	ubfx	x4, x3, #24, #3		/* level of coherency */
	mov	x5, #0			/* level */
4:	cmp	x5, x4
	b.hs	9f
	add	x6, x5, x5, lsl #1
	lsr	x7, x3, x6
	and	x7, x7, #7		/* cache type of this level */
	cmp	x7, #2
	b.lt	8f			/* none or instructions only */
	lsl	x8, x5, #1
	msr	csselr_el1, x8
	isb
	mrs	x9, ccsidr_el1
	and	x10, x9, #7
	add	x10, x10, #4		/* log2 of the line size */
	ubfx	x11, x9, #3, #10	/* ways - 1 */
	ubfx	x12, x9, #13, #15	/* sets - 1 */
	clz	w13, w11		/* way shift */
	mov	x17, #1
	lsl	x17, x17, x10		/* one set up */
	lsl	x12, x12, x10		/* the top set, in place */
5:	lsl	x15, x11, x13
	orr	x15, x15, x8		/* way and level */
	mov	x14, x12
6:	orr	x16, x15, x14
	dc	cisw, x16
	subs	x14, x14, x17
	b.ge	6b
	subs	x11, x11, #1
	b.ge	5b
8:	add	x5, x5, #1
	b	4b
9:	msr	csselr_el1, xzr
	dsb	sy
	isb
	cmp	x1, #2
	b.eq	1f
	b.gt	2f
	msr	sctlr_el1, x0
	isb
	ic	iallu
	tlbi	vmalle1
	b	3f
1:	msr	sctlr_el2, x0
	isb
	ic	iallu
	tlbi	alle2
	b	3f
2:	msr	sctlr_el3, x0
	isb
	ic	iallu
	tlbi	alle3
3:	dsb	sy
	isb
	ret
	.size qv_caches_off, . - qv_caches_off
)");
