// How the kernel was entered: exception level, zero-filled bss, MMU and
// D-cache state.
#include "check.h"
#include "context.h"
#include "kernel_image.h"
#include "layout.h"

namespace tk {

void check_entry(Context &)
{
  // Before the first check writes its counters into bss.
  uint64_t first_dirty = 0;
  for (const char *p = __bss_start; p < __bss_end; ++p)
    if (*p) { first_dirty = addr(p); break; }

  uint64_t el;
  asm volatile("mrs %0, CurrentEL" : "=r"(el));
  el = (el >> 2) & 3;
  info("entered at %lx, EL%u, DAIF %lx, stack %lx", addr(_start), unsigned(el), entry_daif, entry_sp);

  if (first_dirty)
    check(false, "entry_bss", "bss [%lx, %lx) zero-filled by the loader: non-zero byte at %lx", addr(__bss_start),
          addr(__bss_end), first_dirty);
  else
    check(true, "entry_bss", "bss [%lx, %lx) zero-filled by the loader", addr(__bss_start), addr(__bss_end));
  if (announces_hyp())
    check(el == 2, "entry_hyp_el2", "kernel announcing arm:hyp entered at EL2 (EL%u)", unsigned(el));
}

void check_entry_caches(Context &c)
{
  if (!c.exp.mmu_off)
    return;
  // The kernel never changes SCTLR, so this is still the state it was entered in.
  uint64_t el, sctlr;
  asm volatile("mrs %0, CurrentEL" : "=r"(el));
  el = (el >> 2) & 3;
  if (el == 3) asm volatile("mrs %0, sctlr_el3" : "=r"(sctlr));
  else if (el == 2) asm volatile("mrs %0, sctlr_el2" : "=r"(sctlr));
  else asm volatile("mrs %0, sctlr_el1" : "=r"(sctlr));
  check((sctlr & 5) == 0, "entry_mmu_off", "entered with MMU and D-cache off (SCTLR_EL%u %lx)", unsigned(el),
        sctlr);
}

} // namespace tk
