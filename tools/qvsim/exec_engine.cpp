#include "tools/qvsim/exec_engine.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <unicorn/unicorn.h>

#include "formats/arm64_image.h"
#include "formats/format_error.h"
#include "formats/le.h"
#include "port/host/sim.h"
#include "port/host/model_support.h"
#include "tools/qvsim/boot_record_reader.h"
#include "tools/qvsim/exception_entry.h"
#include "tools/qvsim/exec_firmware.h"
#include "tools/qvsim/kernel_entry.h"
#include "tools/qvsim/pe_file.h"

namespace qvsim {

namespace {

constexpr uint32_t wfe_insn = 0xd503205f;
constexpr uint32_t wfi_insn = 0xd503207f;
constexpr uint32_t branch_to_itself = 0x14000000;   // b .
constexpr uint32_t semihosting_call = 0xd45e0000;   // hlt #0xf000
constexpr uint64_t semihosting_exit = 0x18;         // SYS_EXIT
constexpr uint64_t application_exit = 0x20026;      // ADP_Stopped_ApplicationExit
// Without --timeout the exec engine still ends a run that never finishes
// (a bounded wait that goes round forever, as on a board with the wrong
// stub) as a hang after this long.
constexpr unsigned default_watchdog_seconds = 30;

using bimg::hex;

// The identification registers by their encoding (op0 = 3, op1 = 0,
// CRn = 0, CRm, op2).
struct Id_reg { unsigned crm, op2; port::Sysreg reg; };
const Id_reg id_regs[] = {
    {0, 0, port::Sysreg::MIDR_EL1}, {0, 5, port::Sysreg::MPIDR_EL1}, {0, 6, port::Sysreg::REVIDR_EL1},
    {1, 0, port::Sysreg::ID_PFR0_EL1}, {1, 1, port::Sysreg::ID_PFR1_EL1}, {1, 2, port::Sysreg::ID_DFR0_EL1},
    {1, 3, port::Sysreg::ID_AFR0_EL1}, {1, 4, port::Sysreg::ID_MMFR0_EL1}, {1, 5, port::Sysreg::ID_MMFR1_EL1},
    {1, 6, port::Sysreg::ID_MMFR2_EL1}, {1, 7, port::Sysreg::ID_MMFR3_EL1}, {2, 0, port::Sysreg::ID_ISAR0_EL1},
    {2, 1, port::Sysreg::ID_ISAR1_EL1}, {2, 2, port::Sysreg::ID_ISAR2_EL1}, {2, 3, port::Sysreg::ID_ISAR3_EL1},
    {2, 4, port::Sysreg::ID_ISAR4_EL1}, {2, 5, port::Sysreg::ID_ISAR5_EL1}, {2, 7, port::Sysreg::ID_ISAR6_EL1},
    {4, 0, port::Sysreg::ID_AA64PFR0_EL1}, {4, 1, port::Sysreg::ID_AA64PFR1_EL1},
    {5, 0, port::Sysreg::ID_AA64DFR0_EL1}, {5, 1, port::Sysreg::ID_AA64DFR1_EL1},
    {6, 0, port::Sysreg::ID_AA64ISAR0_EL1}, {6, 1, port::Sysreg::ID_AA64ISAR1_EL1},
    {6, 2, port::Sysreg::ID_AA64ISAR2_EL1}, {7, 0, port::Sysreg::ID_AA64MMFR0_EL1},
    {7, 1, port::Sysreg::ID_AA64MMFR1_EL1},
};

// Ends uc_emu_start once limit has passed, from a thread of its own that
// sleeps until then. Unicorn's own timeout (uc_emu_start's timeout
// argument) polls from a thread that wakes every few microseconds, which
// took an eighth of a short boot's time on one processor.
class Watchdog {
public:
  Watchdog(uc_engine *uc, std::chrono::microseconds limit)
      : _thread([this, uc, limit] {
          std::unique_lock<std::mutex> lock(_mutex);
          if (!_woken.wait_for(lock, limit, [this] { return _done; })) {
            _fired = true;
            uc_emu_stop(uc);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _done = true;
    }
    _woken.notify_one();
    _thread.join();
  }
  // The limit passed while the run went on.
  bool fired() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _fired;
  }

private:
  std::mutex _mutex;
  std::condition_variable _woken;
  bool _done = false, _fired = false;
  std::thread _thread;   // last: it starts once the members above are there
};

// The kernel's code and vectors as simulated RAM holds them (the kernel's
// MMU, if it turned one on, maps them one to one).
bool read_code(uint64_t address, uint32_t *insn) {
  if (!sim::is_ram(address, 4)) return false;
  *insn = fmt::rd32(port::phys_bytes(address));
  return true;
}
bool is_ram_at(uint64_t address) { return sim::is_ram(address, 4); }

struct Cpu;

struct Mmio_window {
  Cpu *cpu;
  uint64_t base;
};

// The emulated CPU of one run of an image: the emulator, the firmware in
// guest memory, and what the hooks need to know.
struct Cpu {
  Cpu() = default;
  Cpu(const Cpu &) = delete;
  Cpu &operator=(const Cpu &) = delete;
  ~Cpu() {
    if (fresh) uc_context_free(fresh);
    if (uc) uc_close(uc);
    fw.release();
  }

  uc_engine *uc = nullptr;
  Guest_firmware fw;
  const Placed_image *img = nullptr;
  uint64_t code_lo = 0, code_hi = 0;   // the loader's code: leaving it must be the kernel entry
  std::vector<Kernel_entry> kernels;   // where the loader's jump into the kernel goes
  uint64_t direct_entry = 0;           // 0 under UEFI
  uint64_t instructions = 0;
  std::vector<std::unique_ptr<Mmio_window>> windows;
  Outcome *kernel = nullptr;           // set while the kernel's own code runs (--follow-kernel)
  bool kernel_ended = false;
  // Kept from one load to the next: what the set-up was made for.
  std::vector<sim::Bank> banks;
  std::vector<sim::Device_range> devices;
  std::vector<uint8_t> code;           // the loader's code the translations were made from
  std::vector<uint64_t> waits;         // its `wfe` and `wfi`, each hooked
  std::optional<uint64_t> restart_at;  // the first instruction of its restart path, hooked
  uc_context *fresh = nullptr;         // the CPU as uc_open made it
  bool counting = false;               // the block hook is in
  bool reusable = true;                // false once a run changed the set-up
  const Exec_settings *settings = nullptr;

  bool in_code(uint64_t a) const { return a >= code_lo && a < code_hi; }

  void stop(sim::End end, const std::string &reason, uint64_t entry = 0) {
    sim::record_end(end, reason, entry);
    uc_emu_stop(uc);
  }

  uint64_t reg(int id) {
    uint64_t v = 0;
    uc_reg_read(uc, id, &v);
    return v;
  }

  // The loader's restart path begins (its boot record says where): the
  // twin's loader says so through port::note_restart_path.
  void on_restart_path() {
    if (kernel || sim::end_recorded()) return;
    port::note_restart_path();
    if (settings->end_at_restart_path)
      stop(sim::End::Panic, sim::stop_message(sim::console(), "no key queued for the restart path"));
  }

  // The text a spin passes in x0 (port::spin_forever's argument), if x0
  // points at a short printable string.
  std::string spin_reason() {
    uint64_t a = reg(UC_ARM64_REG_X0);
    char b[200];
    if (uc_mem_read(uc, a, b, 1) != UC_ERR_OK) return "";
    for (size_t i = 0; i < sizeof b; ++i) {
      if (uc_mem_read(uc, a + i, &b[i], 1) != UC_ERR_OK) return "";
      if (!b[i]) return std::string(b, i);
      if (b[i] < 0x20 || b[i] > 0x7e) return "";
    }
    return "";
  }

  // A hook on every block (--stats, coverage, a budget) slows the run down.
  void on_block(uint64_t address, uint32_t size) {
    instructions += size / 4;
    if (kernel) return;
    if (settings->block_probe) settings->block_probe(address, settings->probe_ctx);
    if (settings->loader_budget && instructions > settings->loader_budget && !sim::end_recorded())
      stop(sim::End::Hang, std::to_string(settings->loader_budget) + " instructions run without an end (the budget)");
  }

  // The end of the kernel's run.
  void kernel_stop(End end, const std::string &reason) {
    kernel->end = end;
    kernel->reason = reason;
    kernel_ended = true;
    stop(sim::End::Hang, reason);
  }

  // The kernel has no symbols either: a block that begins with a wait
  // instruction or a branch to itself is its final loop (each turn of a
  // `wfe; b` loop begins a block at the `wfe`).
  void on_kernel_block(uint64_t address) {
    if (sim::end_recorded() || !sim::is_ram(address, 4)) return;
    uint32_t insn = fmt::rd32(port::phys_bytes(address));
    if (insn == wfe_insn || insn == wfi_insn || insn == branch_to_itself) kernel_spin(address);
  }

  void kernel_spin(uint64_t address) {
    if (sim::reset_noted()) kernel_stop(End::Reset, "the reset sequence, then a wait loop at " + hex(address));
    else kernel_stop(End::Spin, "a wait loop at " + hex(address));
  }

  // A wait of the loader's: port::spin_forever's `wfe` loop (its reason in
  // x0), the direct entry's stop behind its call of direct_main (x30
  // there), or any other `wfe` or `wfi` nothing on the machine wakes.
  void on_wait(uint64_t address) {
    if (sim::end_recorded()) return;
    if (kernel) {
      kernel_spin(address);
      return;
    }
    std::string why = direct_entry && reg(UC_ARM64_REG_X30) == address ? "the direct entry returned" : spin_reason();
    if (why.empty())
      why = std::string(fmt::rd32(port::phys_bytes(address)) == wfi_insn ? "wfi" : "wfe") + " at " + hex(address) +
            " never wakes";
    stop(sim::reset_noted() ? sim::End::Reset : sim::End::Hang, why);
  }

  bool on_unmapped(uc_mem_type type, uint64_t address) {
    if (sim::end_recorded()) return false;
    const bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
    if (kernel)
      kernel_stop(End::Fault, std::string(fetch ? "the kernel fetched an instruction" : "the kernel accessed memory") +
                               " outside simulated memory at " + hex(address));
    else if (fetch && !in_code(address)) {
      const uint64_t lr = reg(UC_ARM64_REG_X30);
      const std::string fault = not_the_kernel_entry(kernels, address, lr, in_code(lr));
      if (!fault.empty()) {
        stop(sim::End::Panic, fault);
        return false;
      }
      sim::caches().on_at_kernel_entry = sim::caches().on;
      stop(sim::End::Kernel, "kernel entered at " + hex(address), address);
    }
    else
      stop(sim::End::Panic, "access outside simulated memory at " + hex(address));
    return false;
  }

  void on_interrupt(uint32_t intno) {
    if (sim::end_recorded()) return;
    constexpr uint32_t excp_hvc = 11, excp_smc = 13;
    if (intno == excp_hvc || intno == excp_smc) {
      uint32_t function = uint32_t(reg(UC_ARM64_REG_X0));
      uint64_t result = 0;
      auto conduit = intno == excp_smc ? port::Psci_conduit::Smc : port::Psci_conduit::Hvc;
      if (sim::catch_end([&] { result = port::psci_call(conduit, function); })) {
        uc_emu_stop(uc);
        return;
      }
      uc_reg_write(uc, UC_ARM64_REG_X0, &result);
      return;
    }
    const uint64_t pc = reg(UC_ARM64_REG_PC);
    if (kernel && semihosting_exit_call(pc)) return;
    const char *what = intno == 1 ? "an undefined instruction" : intno == 3 ? "a prefetch abort"
                       : intno == 4 ? "a data abort" : "an exception";
    if (kernel) {
      // Into the kernel's vectors where it installed them and the engine
      // can say what the architecture would.
      if (const std::optional<Taken_exception> ex = describe_exception(uc, intno, read_code))
        if (const std::optional<uint64_t> vector = exception_vector(uc, *ex, is_ram_at)) {
          enter_vector(uc, *ex, *vector);
          return;
        }
      kernel_stop(End::Fault, std::string("the kernel took ") + what + " (exception " + std::to_string(intno) +
                               ") at " + hex(pc));
      return;
    }
    stop(sim::End::Panic, std::string("the loader took ") + what + " (exception " + std::to_string(intno) +
                              ") at " + hex(pc));
  }

  // The one semihosting call the engine serves: SYS_EXIT (x0 0x18, x1 the
  // address of {reason, status}), as a kernel on qemu-virt ends its run.
  // The exception may report the `hlt` or the instruction after it.
  bool semihosting_exit_call(uint64_t pc) {
    bool at = false;
    for (uint64_t a : {pc, pc - 4})
      at = at || (sim::is_ram(a, 4) && fmt::rd32(port::phys_bytes(a)) == semihosting_call);
    if (!at || reg(UC_ARM64_REG_X0) != semihosting_exit) return false;
    uint64_t block = reg(UC_ARM64_REG_X1), status = 1;
    if (sim::is_ram(block, 16)) {
      const uint8_t *b = port::phys_bytes(block);
      status = fmt::rd64(b) == application_exit ? fmt::rd64(b + 8) : 1;
    }
    kernel->exit_status = status;
    kernel_stop(End::Exit, "the semihosting exit call, status " + std::to_string(status));
    return true;
  }

  bool on_mrs(uc_arm64_reg dest, const uc_arm64_cp_reg *cp) {
    if (cp->op0 != 3 || cp->op1 != 0 || cp->crn != 0) return false;
    for (const Id_reg &r : id_regs)
      if (r.crm == cp->crm && r.op2 == cp->op2) {
        uint64_t v = sim::sysreg(r.reg);
        uc_reg_write(uc, dest, &v);
        return true;
      }
    return false;
  }

  // The direct entry's MMU and caches, as the binary sets them: the same
  // state the twin's port::caches_on/caches_off keep (sim::caches()).
  uint64_t mair = 0, ttbr0 = 0;
  bool on_msr(uc_arm64_reg src, const uc_arm64_cp_reg *cp) {
    if (cp->op0 != 3 || (cp->op1 != 0 && cp->op1 != 4 && cp->op1 != 6)) return false;
    const uint64_t v = reg(src);
    if (cp->crn == 10 && cp->crm == 2 && cp->op2 == 0) mair = v;
    if (cp->crn == 2 && cp->crm == 0 && cp->op2 == 0) ttbr0 = v;
    if (cp->crn == 1 && cp->crm == 0 && cp->op2 == 0) {   // SCTLR_ELx
      sim::Caches &c = sim::caches();
      const bool mmu = v & 1;
      if (mmu && !c.on) {
        c.on = true;
        c.root = ttbr0 & 0x0000fffffffff000ull;
        c.mair = mair;
        ++c.turned_on;
      } else if (!mmu && c.on) {
        c.on = false;
        ++c.turned_off;
      }
    }
    return false;   // the write itself goes ahead
  }

  uint64_t mmio_read(uint64_t addr, unsigned size) {
    if (sim::end_recorded()) return 0;
    uint64_t v = 0;
    if (sim::catch_end([&] { v = sim::bus_read(addr, size); })) uc_emu_stop(uc);
    return v;
  }

  void mmio_write(uint64_t addr, unsigned size, uint64_t value) {
    if (sim::end_recorded()) return;
    if (sim::catch_end([&] { sim::bus_write(addr, size, value); })) uc_emu_stop(uc);
  }
};

void block_hook(uc_engine *, uint64_t address, uint32_t size, void *e) {
  static_cast<Cpu *>(e)->on_block(address, size);
}
void kernel_block_hook(uc_engine *, uint64_t address, uint32_t, void *e) {
  static_cast<Cpu *>(e)->on_kernel_block(address);
}
void wait_hook(uc_engine *, uint64_t address, uint32_t, void *e) { static_cast<Cpu *>(e)->on_wait(address); }
void restart_hook(uc_engine *, uint64_t, uint32_t, void *e) { static_cast<Cpu *>(e)->on_restart_path(); }
bool unmapped_hook(uc_engine *, uc_mem_type type, uint64_t address, int, int64_t, void *e) {
  return static_cast<Cpu *>(e)->on_unmapped(type, address);
}
void intr_hook(uc_engine *, uint32_t intno, void *e) { static_cast<Cpu *>(e)->on_interrupt(intno); }
uint32_t mrs_hook(uc_engine *, uc_arm64_reg reg, const uc_arm64_cp_reg *cp, void *e) {
  return static_cast<Cpu *>(e)->on_mrs(reg, cp) ? 1 : 0;
}
uint32_t msr_hook(uc_engine *, uc_arm64_reg reg, const uc_arm64_cp_reg *cp, void *e) {
  return static_cast<Cpu *>(e)->on_msr(reg, cp) ? 1 : 0;
}
uint64_t mmio_read_cb(uc_engine *, uint64_t offset, unsigned size, void *w) {
  auto *m = static_cast<Mmio_window *>(w);
  return m->cpu->mmio_read(m->base + offset, size);
}
void mmio_write_cb(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *w) {
  auto *m = static_cast<Mmio_window *>(w);
  m->cpu->mmio_write(m->base + offset, size, value);
}

bool write_cp(uc_engine *uc, unsigned op0, unsigned op1, unsigned crn, unsigned crm, unsigned op2, uint64_t v) {
  uc_arm64_cp_reg r{crn, crm, op0, op1, op2, v};
  return uc_reg_write(uc, UC_ARM64_REG_CP_REG, &r) == UC_ERR_OK;
}

// Maps the RAM banks over the simulated RAM and the devices as windows
// onto the bus.
void map_machine(Cpu &e) {
  // Only the loader's code may run: a jump anywhere else in RAM faults
  // at once, and that is the kernel entry.
  for (const sim::Bank &b : sim::ram_banks()) {
    uint64_t end = b.base + b.size, lo = std::clamp(e.code_lo, b.base, end), hi = std::clamp(e.code_hi, lo, end);
    struct Piece { uint64_t from, to; uint32_t prot; } pieces[] = {
        {b.base, lo, UC_PROT_READ | UC_PROT_WRITE}, {lo, hi, UC_PROT_ALL}, {hi, end, UC_PROT_READ | UC_PROT_WRITE}};
    for (const Piece &p : pieces)
      if (p.to > p.from && uc_mem_map_ptr(e.uc, p.from, p.to - p.from, p.prot, port::phys_bytes(p.from)) != UC_ERR_OK)
        throw bimg::Input_error("cannot map the RAM bank at " + hex(b.base) + " for the CPU", "--ram");
  }
  uint64_t mapped_end = 0;
  for (const sim::Device_range &d : sim::device_ranges()) {
    uint64_t lo = d.base & ~0xfffull, hi = (d.base + d.size + 0xfff) & ~0xfffull;
    if (lo < mapped_end) lo = mapped_end;   // a page shared with the device before
    if (lo >= hi) continue;
    e.windows.push_back(std::make_unique<Mmio_window>(Mmio_window{&e, lo}));
    Mmio_window *w = e.windows.back().get();
    if (uc_mmio_map(e.uc, lo, hi - lo, mmio_read_cb, w, mmio_write_cb, w) != UC_ERR_OK)
      throw bimg::Input_error("cannot map the device at " + hex(d.base) + " for the CPU (does a RAM bank cover it?)",
                              "--ram");
    mapped_end = hi;
  }
}

// The CPU at the entry: registers, stack, and the exception level (Unicorn
// starts at EL1h; EL2 and EL3 are reached with one `eret` from the
// firmware's stub, with the lower levels in AArch64).
uint64_t prepare_cpu(Cpu &e, unsigned el, uint64_t entry, uint64_t x0, uint64_t x1) {
  uc_engine *uc = e.uc;
  uint64_t zero = 0, sp = guest_fw_stack_top, lr = e.fw.return_address();
  for (int r = UC_ARM64_REG_X0; r <= UC_ARM64_REG_X28; ++r) uc_reg_write(uc, r, &zero);
  uc_reg_write(uc, UC_ARM64_REG_X0, &x0);
  uc_reg_write(uc, UC_ARM64_REG_X1, &x1);
  uc_reg_write(uc, UC_ARM64_REG_X29, &zero);
  uc_reg_write(uc, UC_ARM64_REG_X30, &lr);
  uc_reg_write(uc, UC_ARM64_REG_SP, &sp);
  // Non-secure, the lower levels in AArch64, as firmware leaves a board.
  write_cp(uc, 3, 6, 1, 1, 0, 0x501);                       // SCR_EL3: NS, HCE, RW
  write_cp(uc, 3, 4, 1, 1, 0, 1ull << 31);                  // HCR_EL2: RW
  if (el == 1) return entry;
  const uint64_t mode = 0x3c0 | (el == 3 ? 0xd : 0x9);   // DAIF masked, ELxh
  write_cp(uc, 3, 0, 4, 0, 0, mode);                        // SPSR_EL1
  write_cp(uc, 3, 4, 4, 0, 0, mode);                        // SPSR_EL2
  write_cp(uc, 3, 6, 4, 0, 0, mode);                        // SPSR_EL3
  for (int r : {UC_ARM64_REG_ELR_EL1, UC_ARM64_REG_ELR_EL2, UC_ARM64_REG_ELR_EL3}) uc_reg_write(uc, r, &entry);
  for (int r : {UC_ARM64_REG_SP_EL1, UC_ARM64_REG_SP_EL2, UC_ARM64_REG_SP_EL3}) uc_reg_write(uc, r, &sp);
  uc_reg_write(uc, UC_ARM64_REG_PSTATE, &mode);
  return e.fw.eret_stub();
}

// The kernel's run after the hand-off: all of RAM becomes executable, a
// block hook watches for the kernel's final loop, and the rest of the
// watchdog's time (microseconds) bounds it.
Outcome follow_kernel(Cpu &e, uint64_t entry, uint64_t budget_us, unsigned watchdog, uint64_t instructions) {
  for (const sim::Bank &b : sim::ram_banks())
    if (uc_mem_protect(e.uc, b.base, b.size, UC_PROT_ALL) != UC_ERR_OK)
      throw bimg::Input_error("cannot let the CPU run the RAM bank at " + hex(b.base), "--ram");
  uc_hook h;
  if (uc_hook_add(e.uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(kernel_block_hook), &e, 1, 0) != UC_ERR_OK)
    throw bimg::Input_error("cannot hook the AArch64 emulator");
  Outcome k;
  k.console_from = sim::console().size();
  k.mmio_from = sim::mmio_writes().size();
  e.kernel = &k;
  e.kernel_ended = false;
  const sim::Outcome after = sim::run([&] {
    uc_err err = UC_ERR_OK;
    bool timed_out = !budget_us;
    if (budget_us) {
      Watchdog watchdog(e.uc, std::chrono::microseconds(budget_us));
      err = uc_emu_start(e.uc, entry, 0, 0, instructions);
      timed_out = watchdog.fired();
    }
    if (sim::end_recorded() || e.kernel_ended) return;
    if (err == UC_ERR_OK && !timed_out && instructions) {
      k.end = End::Budget;
      k.reason = std::to_string(instructions) + " instructions run (--kernel-budget)";
    } else if (err == UC_ERR_OK) {
      k.end = End::Timeout;
      k.reason = "timeout after " + std::to_string(watchdog) + " s (the loader's time included)";
    } else {
      k.end = End::Fault;
      k.reason = std::string("the CPU stopped: ") + uc_strerror(err) + " at " + hex(e.reg(UC_ARM64_REG_PC));
    }
    e.kernel_ended = true;
  });
  // Ends the device and firmware models gave (a reset call, a stall).
  if (!e.kernel_ended) {
    k.end = after.end == sim::End::Reset ? End::Reset : after.end == sim::End::Panic ? End::Fault : End::Hang;
    k.reason = after.reason;
  }
  e.kernel = nullptr;
  return k;
}

// The loader's way in: its PE entry under UEFI; at the direct entry the
// file's first byte, as an earlier boot stage starts it (else, for an
// image not placed so, the direct entry behind its marker).
uint64_t entry_address(const Placed_image &img, bool direct) {
  if (!direct) return img.load + img.entry_rva;
  if (img.direct_entry_rva) return img.load + *img.direct_entry_rva;
  const std::vector<uint8_t> &b = img.bytes;
  const char *m = arm64img::entry_marker;
  auto it = std::search(b.begin(), b.end(), m, m + arm64img::entry_marker_size);
  if (it == b.end()) throw bimg::Input_error("the stub has no direct entry (marker \"" + std::string(m) + "\")");
  return img.load + uint64_t(it - b.begin()) + arm64img::entry_marker_size;
}

// The addresses of the `wfe` and `wfi` instructions of the loader's code.
std::vector<uint64_t> waits(const Placed_image &img) {
  std::vector<uint64_t> at;
  const uint64_t code_hi = (img.code_end + 0xfff) & ~0xfffull;
  for (uint64_t a = img.load; a + 4 <= code_hi && a + 4 <= img.load + img.bytes.size(); a += 4)
    if (const uint32_t insn = fmt::rd32(&img.bytes[a - img.load]); insn == wfe_insn || insn == wfi_insn)
      at.push_back(a);
  return at;
}

// The first instruction of the loader's restart path, where it lies in
// its code.
std::optional<uint64_t> restart_at(const Cpu &e, const Placed_image &img) {
  const std::optional<uint64_t> at = guest_restart_path(img);
  return at && e.in_code(*at) ? at : std::nullopt;
}

// The hooks of a run: the ends, the exceptions, the identification and
// system registers, every wait instruction of the loader's code, and the
// first instruction of its restart path.
void add_hooks(Cpu &e, const Placed_image &img, bool count_instructions) {
  uc_hook h;
  bool hooked =
      (!count_instructions ||
       uc_hook_add(e.uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(block_hook), &e, 1, 0) == UC_ERR_OK) &&
      uc_hook_add(e.uc, &h, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_FETCH_PROT, reinterpret_cast<void *>(unmapped_hook),
                  &e, 1, 0) == UC_ERR_OK &&
      uc_hook_add(e.uc, &h, UC_HOOK_INTR, reinterpret_cast<void *>(intr_hook), &e, 1, 0) == UC_ERR_OK &&
      uc_hook_add(e.uc, &h, UC_HOOK_INSN, reinterpret_cast<void *>(mrs_hook), &e, 1, 0, UC_ARM64_INS_MRS) ==
          UC_ERR_OK &&
      uc_hook_add(e.uc, &h, UC_HOOK_INSN, reinterpret_cast<void *>(msr_hook), &e, 1, 0, UC_ARM64_INS_MSR) ==
          UC_ERR_OK;
  e.waits = waits(img);
  for (uint64_t a : e.waits)
    if (hooked) hooked = uc_hook_add(e.uc, &h, UC_HOOK_CODE, reinterpret_cast<void *>(wait_hook), &e, a, a) == UC_ERR_OK;
  e.restart_at = restart_at(e, img);
  if (hooked && e.restart_at)
    hooked = uc_hook_add(e.uc, &h, UC_HOOK_CODE, reinterpret_cast<void *>(restart_hook), &e, *e.restart_at,
                         *e.restart_at) == UC_ERR_OK;
  if (!hooked) throw bimg::Input_error("cannot hook the AArch64 emulator");
}


// Drops the translations of every page of the loader's code whose bytes
// differ from those they were made from (e.code), and keeps the new bytes.
void sync_code(Cpu &e, const uint8_t *now, size_t size) {
  if (size != e.code.size()) return;
  for (size_t off = 0; off < size; off += 0x1000) {
    const size_t n = std::min<size_t>(0x1000, size - off);
    if (memcmp(&e.code[off], now + off, n) == 0) continue;
    uc_ctl_remove_cache(e.uc, e.code_lo + off, e.code_lo + off + n);
    memcpy(&e.code[off], now + off, n);
  }
}

size_t code_size(const Placed_image &img) {
  const uint64_t code_hi = (img.code_end + 0xfff) & ~0xfffull;
  return size_t(std::min<uint64_t>(code_hi - img.load, img.bytes.size()));
}

// Whether the set-up of the last run serves img on the machine as it is
// now: the same RAM banks, devices, extent of code and hooked places.
bool fits(const Cpu &e, const Placed_image &img, bool counting) {
  auto same_banks = [](const std::vector<sim::Bank> &a, const std::vector<sim::Bank> &b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](const sim::Bank &x, const sim::Bank &y) { return x.base == y.base && x.size == y.size; });
  };
  auto same_devices = [](const std::vector<sim::Device_range> &a, const std::vector<sim::Device_range> &b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](const sim::Device_range &x, const sim::Device_range &y) {
             return x.base == y.base && x.size == y.size;
           });
  };
  return e.reusable && e.counting == counting && e.code_lo == img.load &&
         e.code_hi == ((img.code_end + 0xfff) & ~0xfffull) && same_banks(e.banks, sim::ram_banks()) &&
         same_devices(e.devices, sim::device_ranges()) && e.code.size() == code_size(img) && e.waits == waits(img) &&
         e.restart_at == restart_at(e, img);
}

class Exec_engine final : public Engine {
public:
  explicit Exec_engine(const Exec_settings &s) : _s(s) {}
  const char *name() const override { return "exec"; }
  bool runs_image_code() const override { return true; }
  void load(const Placed_image &img) override;
  Outcome run_loader(const Entry &entry) override;
  bool runs_kernels() const override { return true; }
  Outcome run_kernel() override;
  Loader_lists loader_lists() const override { return _img ? guest_loader_lists(*_img) : Loader_lists(); }
  uint64_t instructions() const override { return _cpu ? _cpu->instructions : 0; }

private:
  unsigned watchdog() const { return _s.watchdog_seconds ? _s.watchdog_seconds : default_watchdog_seconds; }
  void set_up(const Placed_image &img, bool counting);
  // After a run: code it wrote, or memory it mapped, is not met again.
  void after_run();

  Exec_settings _s;
  const Placed_image *_img = nullptr;
  std::unique_ptr<Cpu> _cpu;
  std::chrono::steady_clock::time_point _started;
  std::optional<uint64_t> _kernel_entry;   // where the loader's run entered the kernel
};

void Exec_engine::set_up(const Placed_image &img, bool counting) {
  _cpu = std::make_unique<Cpu>();
  Cpu &e = *_cpu;
  e.settings = &_s;
  e.code_lo = img.load;
  e.code_hi = (img.code_end + 0xfff) & ~0xfffull;
  e.banks = sim::ram_banks();
  e.devices = sim::device_ranges();
  if (uc_open(UC_ARCH_ARM64, UC_MODE_ARM, &e.uc) != UC_ERR_OK)
    throw bimg::Input_error("cannot start the AArch64 emulator");
  uc_ctl_set_cpu_model(e.uc, UC_CPU_ARM64_A53);
  map_machine(e);
  e.fw.install(e.uc);
  e.counting = counting;
  add_hooks(e, img, counting);
  if (uc_context_alloc(e.uc, &e.fresh) != UC_ERR_OK || uc_context_save(e.uc, e.fresh) != UC_ERR_OK)
    throw bimg::Input_error("cannot keep the AArch64 emulator's state");
  e.code.assign(img.bytes.begin(), img.bytes.begin() + std::ptrdiff_t(code_size(img)));
}

void Exec_engine::load(const Placed_image &img) {
  _img = &img;
  _kernel_entry.reset();
  const bool counting = _s.count_instructions || _s.block_probe || _s.loader_budget;
  if (_cpu && fits(*_cpu, img, counting)) {
    // The same machine again: the CPU as uc_open made it, no stale
    // translations in its TLB (the RAM was mapped and placed anew).
    Cpu &e = *_cpu;
    if (uc_context_restore(e.uc, e.fresh) != UC_ERR_OK) throw bimg::Input_error("cannot reset the AArch64 emulator");
    uc_ctl_flush_tlb(e.uc);
    sync_code(e, img.bytes.data(), e.code.size());
  } else {
    _cpu.reset();
    set_up(img, counting);
  }
  Cpu &e = *_cpu;
  e.img = &img;
  e.kernels = kernel_entries(img);
  e.direct_entry = 0;
  e.instructions = 0;
  e.kernel = nullptr;
  e.kernel_ended = false;
  e.mair = e.ttbr0 = 0;
  e.fw.write_tables(img);
}

void Exec_engine::after_run() {
  Cpu &e = *_cpu;
  // Code the run wrote was translated anew as it ran: the next run, whose
  // image is placed afresh, compares against what this one left.
  if (sim::is_ram(e.code_lo, e.code.size())) sync_code(e, port::phys_bytes(e.code_lo), e.code.size());
  else e.reusable = false;
  if (e.fw.mapped_more()) e.reusable = false;
}

Outcome Exec_engine::run_loader(const Entry &entry) {
  if (!_cpu) throw std::logic_error("exec engine: run_loader before load");
  _started = std::chrono::steady_clock::now();
  Cpu &e = *_cpu;
  const uint64_t at = entry_address(*_img, entry.tree.has_value());
  if (entry.tree) e.direct_entry = at;
  const uint64_t start = entry.tree ? prepare_cpu(e, _s.el, at, *entry.tree, 0)
                                    : prepare_cpu(e, _s.el, at, e.fw.image_handle(), e.fw.system_table());
  const unsigned watchdog = this->watchdog();
  Outcome out = outcome_of(sim::run([&] {
    Watchdog dog(e.uc, std::chrono::seconds(watchdog));
    uc_err err = uc_emu_start(e.uc, start, 0, 0, 0);
    if (sim::end_recorded()) return;
    if (err == UC_ERR_OK && !e.fw.returned && dog.fired()) {
      sim::record_end(sim::End::Hang, "timeout after " + std::to_string(watchdog) + " s");
      return;
    }
    if (e.fw.returned)
      sim::record_end(sim::End::Panic,
                      "the loader returned to the firmware (status " + std::to_string(e.fw.return_status) + ")");
    else
      sim::record_end(sim::End::Panic, std::string("the CPU stopped: ") + uc_strerror(err) + " at " +
                                           hex(e.reg(UC_ARM64_REG_PC)));
  }));
  after_run();
  if (out.end == End::Kernel) _kernel_entry = out.entry;
  return out;
}

Outcome Exec_engine::run_kernel() {
  if (!_cpu || !_kernel_entry) throw std::logic_error("exec engine: run_kernel without a kernel entry");
  const auto spent =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - _started);
  const int64_t left = int64_t(watchdog()) * 1000000 - spent.count();
  const uint64_t entry = *_kernel_entry;
  _kernel_entry.reset();
  // All of RAM becomes executable and the kernel's hook goes in.
  _cpu->reusable = false;
  return follow_kernel(*_cpu, entry, left > 0 ? uint64_t(left) : 0, watchdog(), _s.kernel_budget);
}

} // namespace

std::unique_ptr<Engine> make_exec_engine(const Exec_settings &s) { return std::make_unique<Exec_engine>(s); }

} // namespace qvsim

// Unicorn 2.1's uc_close frees the array of unmapped regions but keeps its
// wrapper (its g_array_free always preserves it): 32 bytes per emulator,
// not ours to fix; the leak checker of the sanitizer builds is told so.
extern "C" const char *__lsan_default_suppressions() { return "leak:g_array_new\n"; }
