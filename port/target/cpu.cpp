// The processor on the target: identification registers, CurrentEL, DMB.
//
// Every register is read by its generic encoding (S3_<op1>_C<n>_C<m>_<op2>)
// so that the assembler need not know the newer names (ID_AA64ISAR2_EL1,
// ID_AA64DFR1_EL1, ID_ISAR6_EL1). Unallocated encodings in this ID space
// read as zero on ARMv8, so older cores answer 0 instead of trapping.
#include "port/port.h"

#define QV_MRS(enc)                                                                        \
  ({                                                                                       \
    uint64_t v_;                                                                           \
    __asm__ volatile("mrs %0, " enc : "=r"(v_));                                            \
    v_;                                                                                    \
  })

namespace port {

uint64_t read_sysreg(Sysreg r) {
  switch (r) {
  case Sysreg::MIDR_EL1: return QV_MRS("S3_0_C0_C0_0");
  case Sysreg::MPIDR_EL1: return QV_MRS("S3_0_C0_C0_5");
  case Sysreg::REVIDR_EL1: return QV_MRS("S3_0_C0_C0_6");
  case Sysreg::ID_PFR0_EL1: return QV_MRS("S3_0_C0_C1_0");
  case Sysreg::ID_PFR1_EL1: return QV_MRS("S3_0_C0_C1_1");
  case Sysreg::ID_DFR0_EL1: return QV_MRS("S3_0_C0_C1_2");
  case Sysreg::ID_AFR0_EL1: return QV_MRS("S3_0_C0_C1_3");
  case Sysreg::ID_MMFR0_EL1: return QV_MRS("S3_0_C0_C1_4");
  case Sysreg::ID_MMFR1_EL1: return QV_MRS("S3_0_C0_C1_5");
  case Sysreg::ID_MMFR2_EL1: return QV_MRS("S3_0_C0_C1_6");
  case Sysreg::ID_MMFR3_EL1: return QV_MRS("S3_0_C0_C1_7");
  case Sysreg::ID_ISAR0_EL1: return QV_MRS("S3_0_C0_C2_0");
  case Sysreg::ID_ISAR1_EL1: return QV_MRS("S3_0_C0_C2_1");
  case Sysreg::ID_ISAR2_EL1: return QV_MRS("S3_0_C0_C2_2");
  case Sysreg::ID_ISAR3_EL1: return QV_MRS("S3_0_C0_C2_3");
  case Sysreg::ID_ISAR4_EL1: return QV_MRS("S3_0_C0_C2_4");
  case Sysreg::ID_ISAR5_EL1: return QV_MRS("S3_0_C0_C2_5");
  case Sysreg::ID_ISAR6_EL1: return QV_MRS("S3_0_C0_C2_7");
  case Sysreg::ID_AA64DFR0_EL1: return QV_MRS("S3_0_C0_C5_0");
  case Sysreg::ID_AA64DFR1_EL1: return QV_MRS("S3_0_C0_C5_1");
  case Sysreg::ID_AA64ISAR0_EL1: return QV_MRS("S3_0_C0_C6_0");
  case Sysreg::ID_AA64ISAR1_EL1: return QV_MRS("S3_0_C0_C6_1");
  case Sysreg::ID_AA64ISAR2_EL1: return QV_MRS("S3_0_C0_C6_2");
  case Sysreg::ID_AA64MMFR0_EL1: return QV_MRS("S3_0_C0_C7_0");
  case Sysreg::ID_AA64MMFR1_EL1: return QV_MRS("S3_0_C0_C7_1");
  case Sysreg::ID_AA64PFR0_EL1: return QV_MRS("S3_0_C0_C4_0");
  case Sysreg::ID_AA64PFR1_EL1: return QV_MRS("S3_0_C0_C4_1");
  case Sysreg::Count: break;
  }
  return 0;
}

uint64_t current_el() { return QV_MRS("S3_0_C4_C2_2"); }   // CurrentEL

void dmb_ish() { __asm__ volatile("dmb ish" ::: "memory"); }

} // namespace port
