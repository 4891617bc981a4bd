// The seams between the loader and the machine.
//
// Everything the loader does to hardware, firmware or the processor goes
// through the few functions declared here. On the target they are thin
// (a physical address is a pointer, a register access is a volatile load or
// store, a system register is an mrs). On the host they reach the simulated
// machine of port/host, so the same loader code runs in tests and qvsim.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace port {

// ---- physical memory -------------------------------------------------------
// A physical address is a plain 64-bit number. Turning it into something the
// loader dereferences, or a loader pointer back into an address it stores,
// always goes through this pair. Identity on the target; on the host the
// simulated RAM lies at a fixed non-zero offset, so a missed conversion
// shows up as a wrong address instead of hiding.
void *phys_to_ptr(uint64_t pa);
uint64_t ptr_to_phys(const void *p);

inline uint8_t *phys_bytes(uint64_t pa) { return static_cast<uint8_t *>(phys_to_ptr(pa)); }

// ---- device registers --------------------------------------------------------
// One access of exactly the named width, no barrier.
uint8_t mmio_read8(uint64_t addr);
uint16_t mmio_read16(uint64_t addr);
uint32_t mmio_read32(uint64_t addr);
void mmio_write8(uint64_t addr, uint8_t v);
void mmio_write16(uint64_t addr, uint16_t v);
void mmio_write32(uint64_t addr, uint32_t v);

// ---- processor -----------------------------------------------------------------
enum class Sysreg : unsigned {
  MIDR_EL1, MPIDR_EL1, REVIDR_EL1,
  ID_PFR0_EL1, ID_PFR1_EL1, ID_DFR0_EL1, ID_AFR0_EL1,
  ID_MMFR0_EL1, ID_MMFR1_EL1, ID_MMFR2_EL1, ID_MMFR3_EL1,
  ID_ISAR0_EL1, ID_ISAR1_EL1, ID_ISAR2_EL1, ID_ISAR3_EL1, ID_ISAR4_EL1,
  ID_ISAR5_EL1, ID_ISAR6_EL1,
  ID_AA64DFR0_EL1, ID_AA64DFR1_EL1,
  ID_AA64ISAR0_EL1, ID_AA64ISAR1_EL1, ID_AA64ISAR2_EL1,
  ID_AA64MMFR0_EL1, ID_AA64MMFR1_EL1,
  ID_AA64PFR0_EL1, ID_AA64PFR1_EL1,
  Count
};
uint64_t read_sysreg(Sysreg r);
// The raw CurrentEL register: the exception level in bits 3:2.
uint64_t current_el();
// DMB ISH: order the loader's stores for the other CPUs of the inner
// shareable domain.
void dmb_ish();

// ---- caches (the direct entry) ------------------------------------------------
// Turns the MMU on with the identity map whose level-1 root table lies at
// root_pa (loader/arch-arm64/identity_map.h: 4 KiB granule, 39-bit
// addresses, its MAIR value), and the data and instruction caches, at the
// current exception level; misaligned accesses to Normal memory become
// allowed. Returns nullptr, or why not (then nothing has changed).
const char *caches_on(uint64_t root_pa, uint64_t mair);
// Back to the processor state caches_on found (MMU and D-cache off): the
// data caches cleaned and invalidated to the point of coherency on the way,
// the TLBs and the I-cache invalidated. Nothing if the caches are not on.
void caches_off();

// ---- the loader's own image ------------------------------------------------------
// Link-time facts of the running loader, as loader addresses.
uintptr_t loader_load_address();   // where the image lies (ImageBase)
uintptr_t loader_image_start();    // first byte of the loader's code
uintptr_t loader_data_end();       // end of the loader's own data
// One past the last byte the firmware loaded: the end of the boot image
// that lies behind the loader's own data. Nothing of the image is read
// beyond it.
uintptr_t loader_image_end();
// The 96-byte image-info record inside the loader's data.
uint8_t *image_info_record();

// The four register arguments the direct entry saved (all zero under UEFI).
const uint64_t *boot_args();

// ---- firmware calls without UEFI ----------------------------------------------------
// One PSCI function, no arguments, through the conduit that the device
// tree's "/psci" node names (SMC Calling Convention: function id in w0,
// result in x0). Returns only if the call does; SYSTEM_RESET does not.
enum class Psci_conduit { Hvc, Smc };
constexpr uint32_t psci_system_reset = 0x84000009;
uint64_t psci_call(Psci_conduit conduit, uint32_t function);

// ---- the end of the run -------------------------------------------------------------
// Pass control to the kernel. Returns only if the kernel returns.
void call_kernel(uint64_t entry);
// Spin forever. The host ends the simulated run here and records why.
[[noreturn]] void spin_forever(const char *why);
// The restart path has begun (a fatal condition is being reported).
// Nothing on the target; the host uses it to tell a panic waiting for a key
// from a loader waiting for input in the middle of a boot.
void note_restart_path();

} // namespace port
