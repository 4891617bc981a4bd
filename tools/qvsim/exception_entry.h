// Taking an exception as the architecture does, for the kernel's run
// after the hand-off (--follow-kernel): Unicorn reports an exception the
// CPU raised and leaves it there; this describes it (the syndrome, the
// fault address, the preferred return address) and enters the kernel's
// vector for it (ESR, FAR, ELR and SPSR of the target level, PSTATE with
// DAIF masked on the level's own stack pointer, the PC at VBAR plus the
// offset for the kind of exception and where it came from). Hosted code.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>

#include <unicorn/unicorn.h>

namespace qvsim {

// A synchronous exception the engine can describe exactly.
struct Taken_exception {
  unsigned target_el = 1;
  uint32_t esr = 0;
  std::optional<uint64_t> far;   // the faulting virtual address (aborts)
  uint64_t return_address = 0;   // ELR: the next instruction (SVC, HVC, SMC) or this one
  std::string kind;              // "svc", "undefined instruction", "alignment fault", ...
};

// Unicorn's exception numbers (QEMU's EXCP_*) the kernel's run may raise.
constexpr uint32_t excp_udef = 1, excp_swi = 2, excp_prefetch_abort = 3, excp_data_abort = 4, excp_bkpt = 7;

// The exception intno raised at the CPU's state now, if the engine can
// describe it as the architecture would (else nothing: the caller ends the
// run). read_insn reads the instruction word at an address.
std::optional<Taken_exception> describe_exception(uc_engine *uc, uint32_t intno,
                                                  bool (*read_insn)(uint64_t address, uint32_t *insn));

// The vector the exception goes to, if the target level's VBAR points into
// RAM (is_ram); nothing where the kernel installed no vectors.
std::optional<uint64_t> exception_vector(uc_engine *uc, const Taken_exception &e, bool (*is_ram)(uint64_t address));

// Enters the vector: the target level's ESR, FAR, ELR and SPSR, PSTATE
// and the stack pointer of the target level, and the PC.
void enter_vector(uc_engine *uc, const Taken_exception &e, uint64_t vector);

} // namespace qvsim
