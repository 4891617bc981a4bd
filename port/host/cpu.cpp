// The simulated processor: identification registers, the exception level
// and the barrier count.

#include "port/host/core.h"
#include "port/host/sim.h"

namespace sim {
namespace {

// A Cortex-A53 r0p4 as its reference manual lists the reset values of the
// identification registers (with the cryptography extension, the GIC
// system-register interface off).
//
//   register            value        what it says
//   MIDR_EL1            0x410fd034   Arm, variant 0, AArch64, part 0xd03 (A53), revision 4
//   MPIDR_EL1           0x80000000   bit 31 RES1; cluster 0, core 0; multiprocessor
//   REVIDR_EL1          0x00000000   no errata fixes beyond the revision
//   ID_PFR0_EL1         0x00000131   AArch32: A32, T32, Jazelle trivial, T32EE none
//   ID_PFR1_EL1         0x00011011   security, virtualisation, generic timer
//   ID_DFR0_EL1         0x03010066   v8 debug, performance monitors v3
//   ID_AFR0_EL1         0x00000000
//   ID_MMFR0_EL1        0x10101105   VMSAv7 with LPAE, inner shareable
//   ID_MMFR1_EL1        0x40000000   branch predictor maintenance
//   ID_MMFR2_EL1        0x01260000   WFI stall, TLB maintenance
//   ID_MMFR3_EL1        0x02102211   cache maintenance by set/way and VA
//   ID_ISAR0_EL1        0x02101110   divide instructions
//   ID_ISAR1_EL1        0x13112111
//   ID_ISAR2_EL1        0x21232042
//   ID_ISAR3_EL1        0x01112131
//   ID_ISAR4_EL1        0x00011142
//   ID_ISAR5_EL1        0x00011121   AES, SHA1, SHA2, CRC32 (AArch32)
//   ID_ISAR6_EL1        0x00000000   not implemented before v8.2
//   ID_AA64DFR0_EL1     0x10305106   6 breakpoints, 4 watchpoints, PMUv3, v8 debug
//   ID_AA64DFR1_EL1     0x00000000
//   ID_AA64ISAR0_EL1    0x00011120   AES with PMULL, SHA1, SHA2, CRC32
//   ID_AA64ISAR1_EL1    0x00000000
//   ID_AA64ISAR2_EL1    0x00000000
//   ID_AA64MMFR0_EL1    0x00001122   40-bit PA, 16-bit ASID, mixed endian, 4K/64K granules
//   ID_AA64MMFR1_EL1    0x00000000
//   ID_AA64PFR0_EL1     0x00002222   EL0-EL3 in AArch64 and AArch32, FP and AdvSIMD
//   ID_AA64PFR1_EL1     0x00000000
constexpr uint64_t a53_r0p4[static_cast<unsigned>(port::Sysreg::Count)] = {
    0x410fd034, 0x80000000, 0x00000000,
    0x00000131, 0x00011011, 0x03010066, 0x00000000,
    0x10101105, 0x40000000, 0x01260000, 0x02102211,
    0x02101110, 0x13112111, 0x21232042, 0x01112131, 0x00011142,
    0x00011121, 0x00000000,
    0x10305106, 0x00000000,
    0x00011120, 0x00000000, 0x00000000,
    0x00001122, 0x00000000,
    0x00002222, 0x00000000,
};

uint64_t regs[static_cast<unsigned>(port::Sysreg::Count)];
unsigned el = 2;
unsigned dmbs = 0;
Caches cache_state;
} // namespace

void reset_cpu() {
  for (unsigned i = 0; i < static_cast<unsigned>(port::Sysreg::Count); ++i) regs[i] = a53_r0p4[i];
  el = 2;
  dmbs = 0;
  cache_state = Caches{};
}

Caches &caches() { return cache_state; }

void set_sysreg(port::Sysreg r, uint64_t value) { regs[static_cast<unsigned>(r)] = value; }
uint64_t sysreg(port::Sysreg r) { return regs[static_cast<unsigned>(r)]; }
void set_exception_level(unsigned level) { el = level & 3; }
unsigned dmb_count() { return dmbs; }

// Static initialisation: the CPU state is valid before the first reset().
[[maybe_unused]] static const bool cpu_ready = (reset_cpu(), true);

} // namespace sim

namespace port {
uint64_t read_sysreg(Sysreg r) { return sim::sysreg(r); }
uint64_t current_el() { return static_cast<uint64_t>(sim::el) << 2; }
void dmb_ish() { ++sim::dmbs; }

// The same refusals as the target's, from the simulated registers.
const char *caches_on(uint64_t root_pa, uint64_t mair) {
  sim::Caches &c = sim::caches();
  if (c.on) return nullptr;
  if (c.refusal) return c.refusal;
  if (((read_sysreg(Sysreg::ID_AA64MMFR0_EL1) >> 28) & 0xf) == 0xf)
    return "the processor has no 4 KiB translation granule";
  if (sim::el == 0) return "the loader runs at EL0";
  c.on = true;
  c.root = root_pa;
  c.mair = mair;
  ++c.turned_on;
  return nullptr;
}

void caches_off() {
  sim::Caches &c = sim::caches();
  if (!c.on) return;
  c.on = false;
  ++c.turned_off;
}
} // namespace port
