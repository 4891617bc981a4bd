// What the kernel learns about the boot CPU, and whether the kernel can run
// at the exception level the loader was started in.
#include "formats/kip.h"
#include "formats/le.h"
#include "loader/arch-arm64/platform_arm.h"
#include "qvlibc/fatal.h"
#include "port/port.h"
#include "qvlibc/string.h"

namespace {

using port::Sysreg;

// The processor identification block; the gaps between these fields keep
// what the kernel image holds there.
struct Id_field { unsigned offset; Sysreg reg; };
const Id_field id_fields[] = {
  {kip::off_midr, Sysreg::MIDR_EL1},
  {kip::off_mpidr, Sysreg::MPIDR_EL1},
  {kip::off_revidr, Sysreg::REVIDR_EL1},
  {kip::off_id_pfr0, Sysreg::ID_PFR0_EL1},
  {kip::off_id_pfr1, Sysreg::ID_PFR1_EL1},
  {kip::off_id_dfr0, Sysreg::ID_DFR0_EL1},
  {kip::off_id_afr0, Sysreg::ID_AFR0_EL1},
  {kip::off_id_mmfr0, Sysreg::ID_MMFR0_EL1},
  {kip::off_id_mmfr1, Sysreg::ID_MMFR1_EL1},
  {kip::off_id_mmfr2, Sysreg::ID_MMFR2_EL1},
  {kip::off_id_mmfr3, Sysreg::ID_MMFR3_EL1},
  {kip::off_id_isar0, Sysreg::ID_ISAR0_EL1},
  {kip::off_id_isar1, Sysreg::ID_ISAR1_EL1},
  {kip::off_id_isar2, Sysreg::ID_ISAR2_EL1},
  {kip::off_id_isar3, Sysreg::ID_ISAR3_EL1},
  {kip::off_id_isar4, Sysreg::ID_ISAR4_EL1},
  {kip::off_id_isar5, Sysreg::ID_ISAR5_EL1},
  {kip::off_id_isar6, Sysreg::ID_ISAR6_EL1},
  {kip::off_id_aa64dfr0, Sysreg::ID_AA64DFR0_EL1},
  {kip::off_id_aa64dfr1, Sysreg::ID_AA64DFR1_EL1},
  {kip::off_id_aa64isar0, Sysreg::ID_AA64ISAR0_EL1},
  {kip::off_id_aa64isar1, Sysreg::ID_AA64ISAR1_EL1},
  {kip::off_id_aa64isar2, Sysreg::ID_AA64ISAR2_EL1},
  {kip::off_id_aa64mmfr0, Sysreg::ID_AA64MMFR0_EL1},
  {kip::off_id_aa64mmfr1, Sysreg::ID_AA64MMFR1_EL1},
  {kip::off_id_aa64pfr0, Sysreg::ID_AA64PFR0_EL1},
  {kip::off_id_aa64pfr1, Sysreg::ID_AA64PFR1_EL1},
};

} // namespace

void Platform_arm::detect_kernel_type(qv_kernel_info_t *kip) {
  const uint8_t *k = kip::bytes(kip);
  const char *s = reinterpret_cast<const char *>(k + 16 * unsigned(k[kip::off_string_area]));
  // The first string is the version text and never counts as a feature.
  s += strlen(s) + 1;
  for (; *s; s += strlen(s) + 1)
    if (strcmp(s, "arm:hyp") == 0) {
      kernel_type = EL_Support::EL2;
      return;
    }
  kernel_type = EL_Support::EL1;
}

void Platform_arm::setup_kernel_config(qv_kernel_info_t *kip) {
  detect_kernel_type(kip);
  uint8_t *k = kip::bytes(kip);
  for (const Id_field &f : id_fields) fmt::wr64(k + f.offset, port::read_sysreg(f.reg));

  qv_assert(kernel_type != EL_Support::Unknown);
  // CurrentEL holds the level in bits 3:2; bit 3 clear means EL1 or EL0.
  if (kernel_type == EL_Support::EL2 && !(port::current_el() & 8))
    panic("Kernel requires EL2 (virtualization) but running in EL1.");
}
