#include "tools/qvsim/exception_entry.h"

namespace qvsim {

namespace {

// Exception classes (ESR_ELx.EC) and the syndrome's fixed bits.
constexpr uint32_t ec_unknown = 0x00, ec_svc64 = 0x15, ec_data_abort_lower = 0x24, ec_brk = 0x3c;
constexpr uint32_t esr_il = 1u << 25, esr_isv = 1u << 24, esr_wnr = 1u << 6;
constexpr uint32_t fsc_alignment = 0x21;   // long-descriptor fault status: alignment fault

uint64_t reg(uc_engine *uc, int id) {
  uint64_t v = 0;
  uc_reg_read(uc, id, &v);
  return v;
}

uint64_t read_cp(uc_engine *uc, unsigned op1, unsigned crn, unsigned crm, unsigned op2) {
  uc_arm64_cp_reg r{crn, crm, 3, op1, op2, 0};
  uc_reg_read(uc, UC_ARM64_REG_CP_REG, &r);
  return r.val;
}

void write_cp(uc_engine *uc, unsigned op1, unsigned crn, unsigned crm, unsigned op2, uint64_t v) {
  uc_arm64_cp_reg r{crn, crm, 3, op1, op2, v};
  uc_reg_write(uc, UC_ARM64_REG_CP_REG, &r);
}

// The system registers' op1 for a level (EL1 0, EL2 4, EL3 6).
unsigned op1_of(unsigned el) { return el == 1 ? 0 : el == 2 ? 4 : 6; }

uint64_t xreg(uc_engine *uc, unsigned n, bool sp_for_31) {
  if (n == 31) return sp_for_31 ? reg(uc, UC_ARM64_REG_SP) : 0;
  return reg(uc, UC_ARM64_REG_X0 + int(n));
}

int64_t sext(uint64_t v, unsigned bits) { return int64_t(v << (64 - bits)) >> (64 - bits); }

// Rm extended by option and shifted (register-offset addressing).
uint64_t extended(uint64_t rm, unsigned option, unsigned shift) {
  uint64_t v = rm;
  switch (option) {
  case 2: v = uint32_t(rm); break;                   // UXTW
  case 6: v = uint64_t(int64_t(int32_t(rm))); break;   // SXTW
  default: break;                                    // LSL / UXTX / SXTX
  }
  return v << shift;
}

// A data access of the load/store classes the engine decodes: its virtual
// address, the size the alignment check applies to, and the syndrome's
// instruction-specific part where the instruction has one.
struct Access {
  uint64_t address = 0;
  unsigned size = 0;        // bytes
  bool write = false;
  bool always_aligned = false;   // exclusives: aligned whatever SCTLR.A says
  std::optional<uint32_t> iss;   // ISV and its fields (single general-register loads and stores)
};

std::optional<Access> decode_access(uc_engine *uc, uint32_t insn) {
  Access a;
  const unsigned rt = insn & 31, rn = (insn >> 5) & 31, size = insn >> 30;
  const bool vector = insn & (1u << 26);
  const unsigned opc = (insn >> 22) & 3;
  const uint64_t base = xreg(uc, rn, true);
  // Single register: unsigned immediate, 9-bit immediate, register offset.
  const bool uimm = (insn & 0x3b000000) == 0x39000000, imm9 = (insn & 0x3b200000) == 0x38000000,
             roff = (insn & 0x3b200c00) == 0x38200800;
  if ((uimm || imm9 || roff) && !vector) {
    if (size == 3 && opc == 2) return std::nullopt;   // PRFM
    a.size = 1u << size;
    a.write = opc == 0;
    bool writeback = false;
    if (uimm) {
      a.address = base + (uint64_t((insn >> 10) & 0xfff) << size);
    } else if (imm9) {
      const unsigned mode = (insn >> 10) & 3;   // 0 unscaled, 1 post-index, 2 unprivileged, 3 pre-index
      writeback = mode == 1 || mode == 3;
      a.address = mode == 1 ? base : base + uint64_t(sext((insn >> 12) & 0x1ff, 9));
    } else {
      const bool scaled = insn & (1u << 12);
      a.address = base + extended(xreg(uc, (insn >> 16) & 31, false), (insn >> 13) & 7, scaled ? size : 0);
    }
    if (!writeback) {
      const bool is_signed = !a.write && (opc & 2), sf = is_signed ? !(opc & 1) : size == 3;
      a.iss = esr_isv | size << 22 | uint32_t(is_signed) << 21 | rt << 16 | uint32_t(sf) << 15;
    }
    return a;
  }
  // Pairs: offset, pre- and post-index (the alignment of one element).
  if ((insn & 0x3a000000) == 0x28000000 && !vector) {
    const unsigned mode = (insn >> 23) & 3;   // 1 post-index, 2 offset, 3 pre-index
    if (mode == 0) return std::nullopt;       // no-allocate pairs: not decoded
    const unsigned scale = 2 + (insn >> 31);
    a.size = 1u << scale;
    a.write = !(insn & (1u << 22));
    a.address = mode == 1 ? base : base + (uint64_t(sext((insn >> 15) & 0x7f, 7)) << scale);
    return a;
  }
  // Exclusives and acquire/release (no offset).
  if ((insn & 0x3f000000) == 0x08000000) {
    a.size = 1u << size;
    a.write = !(insn & (1u << 22));
    a.address = base;
    a.always_aligned = true;
    return a;
  }
  return std::nullopt;
}

} // namespace

std::optional<Taken_exception> describe_exception(uc_engine *uc, uint32_t intno,
                                                  bool (*read_insn)(uint64_t, uint32_t *)) {
  const uint64_t pc = reg(uc, UC_ARM64_REG_PC), pstate = reg(uc, UC_ARM64_REG_PSTATE);
  const unsigned el = (pstate >> 2) & 3;
  Taken_exception e;
  e.target_el = el ? el : 1;   // from EL0 to EL1 (HCR_EL2.TGE is not modelled)
  uint32_t insn = 0;
  switch (intno) {
  case excp_swi:   // the PC is past the SVC already
    if (!read_insn(pc - 4, &insn) || (insn & 0xffe0001f) != 0xd4000001) return std::nullopt;
    e.esr = ec_svc64 << 26 | esr_il | ((insn >> 5) & 0xffff);
    e.return_address = pc;
    e.kind = "svc";
    return e;
  case excp_udef:
    e.esr = ec_unknown << 26 | esr_il;
    e.return_address = pc;
    e.kind = "undefined instruction";
    return e;
  case excp_bkpt:
    if (!read_insn(pc, &insn) || (insn & 0xffe0001f) != 0xd4200000) return std::nullopt;
    e.esr = ec_brk << 26 | esr_il | ((insn >> 5) & 0xffff);
    e.return_address = pc;
    e.kind = "brk";
    return e;
  case excp_data_abort: {
    // Only an alignment fault is described: any other abort of RAM needs
    // the MMU's own account of it.
    if (!read_insn(pc, &insn)) return std::nullopt;
    const std::optional<Access> a = decode_access(uc, insn);
    if (!a || a->address % a->size == 0) return std::nullopt;
    const uint64_t sctlr = read_cp(uc, op1_of(e.target_el == 1 || el == 0 ? 1 : el), 1, 0, 0);
    if (!a->always_aligned && !(sctlr & 2)) return std::nullopt;   // SCTLR_ELx.A
    const bool same_el = el == e.target_el;
    // As QEMU's model: the instruction syndrome only for aborts taken to EL2.
    const uint32_t iss = a->iss && e.target_el == 2 ? *a->iss : 0;
    e.esr = (ec_data_abort_lower + (same_el ? 1 : 0)) << 26 | esr_il | iss | (a->write ? esr_wnr : 0) |
            fsc_alignment;
    e.far = a->address;
    e.return_address = pc;
    e.kind = "alignment fault";
    return e;
  }
  default:
    return std::nullopt;
  }
}

std::optional<uint64_t> exception_vector(uc_engine *uc, const Taken_exception &e, bool (*is_ram)(uint64_t)) {
  const uint64_t pstate = reg(uc, UC_ARM64_REG_PSTATE);
  const unsigned el = (pstate >> 2) & 3;
  const uint64_t vbar = reg(uc, UC_ARM64_REG_VBAR_EL0 + int(e.target_el)) & ~0x7ffull;
  // Synchronous: the current level on SP_EL0 0x000, on its own SP 0x200,
  // from a lower level in AArch64 0x400.
  const uint64_t offset = el < e.target_el ? 0x400 : (pstate & 1) ? 0x200 : 0x000;
  if (!vbar || !is_ram(vbar + offset)) return std::nullopt;
  return vbar + offset;
}

void enter_vector(uc_engine *uc, const Taken_exception &e, uint64_t vector) {
  const uint64_t pstate = reg(uc, UC_ARM64_REG_PSTATE), sp = reg(uc, UC_ARM64_REG_SP);
  const unsigned el = (pstate >> 2) & 3, t = e.target_el;
  // The stack pointer in use goes back to its bank; the target level's
  // own one comes in.
  uc_reg_write(uc, (pstate & 1) ? UC_ARM64_REG_SP_EL0 + int(el) : UC_ARM64_REG_SP_EL0, &sp);
  const uint64_t esr = e.esr, elr = e.return_address;
  uc_reg_write(uc, UC_ARM64_REG_ESR_EL0 + int(t), &esr);
  if (e.far) uc_reg_write(uc, UC_ARM64_REG_FAR_EL0 + int(t), &*e.far);
  uc_reg_write(uc, UC_ARM64_REG_ELR_EL0 + int(t), &elr);
  // ELt with its own SP, D, A, I and F masked; the flags cleared, as QEMU's
  // model enters a vector.
  const uint32_t entered = 0x3c0 | t << 2 | 1;
  uc_reg_write(uc, UC_ARM64_REG_PSTATE, &entered);
  const uint64_t new_sp = reg(uc, UC_ARM64_REG_SP_EL0 + int(t));
  uc_reg_write(uc, UC_ARM64_REG_SP, &new_sp);
  // SPSR_ELt last: a write through the system-register interface makes
  // the emulator take the new exception level into its translation state.
  write_cp(uc, op1_of(t), 4, 0, 0, uint32_t(pstate));
  uc_reg_write(uc, UC_ARM64_REG_PC, &vector);
}

} // namespace qvsim
